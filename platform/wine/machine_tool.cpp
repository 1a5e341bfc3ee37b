// qm-wine-machine: plays inside a Wine prefix what qm-platform plays on the
// stand-in's machine: the installer's side of the cancel event, a second
// process holding a file, an attacker or a careless admin planting a
// descriptor, and a fresh Windows installation's folders.
//   qm-wine-machine machine init        default folders and their descriptors
//   qm-wine-machine machine keeps-security   exit 0 if the wineserver keeps descriptors, else 1
//   qm-wine-machine sd get PATH | sd set PATH SDDL | sd set-hex PATH HEX
//   qm-wine-machine event serve NAME    creates the event, prints "ready", keeps it
//                                       until standard input reaches its end; each
//                                       "s" read there sets it and prints "set"
//   qm-wine-machine event set|reset|state NAME
//   qm-wine-machine hold [--reader] PATH   opens PATH read/write with no sharing
//                                       (--reader: read only, sharing reads and
//                                       writes but not deletion, as C's fopen or a
//                                       scanner), creating it if missing; prints
//                                       "held", keeps it until end of input
//   qm-wine-machine run COMMAND-LINE    runs COMMAND-LINE as a child with this
//                                       program's standard handles, then prints
//                                       "exit N", the code a Windows parent sees
//   qm-wine-machine proxy machine set PROXY [BYPASS] | proxy machine reset
//                                       the machine's WinHTTP proxy, as netsh
//                                       winhttp set proxy / reset proxy write it
//   qm-wine-machine proxy user set PROXY [BYPASS] | proxy user reset
//                                       the user's own proxy (ProxyEnable,
//                                       ProxyServer, ProxyOverride)
// An event lives as long as a handle to it: under Wine the installer's side
// must stay running, where the stand-in keeps events as files.
#include <cstdio>
#include <cstring>
#include <string>

#include "wine_machine.h"

namespace {

void print(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(size > 0 ? size - 1 : 0, '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, bytes.data(), size, nullptr, nullptr);
    std::printf("%s\n", bytes.c_str());
    std::fflush(stdout);
}

int fail(const wchar_t* what, DWORD error) {
    std::fprintf(stderr, "qm-wine-machine: %ls (error %lu)\n", what, static_cast<unsigned long>(error));
    return 1;
}

void waitForEndOfInput() {
    char buffer[64];
    DWORD read = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    }
}

int machineTool(int argc, wchar_t** argv) {
    const std::wstring verb = argc == 1 ? argv[0] : L"";
    if (verb == L"init") {
        std::wstring failedPath;
        const DWORD error = qm_wine_machine::layDownDefaultFolders(failedPath);
        if (error == ERROR_INVALID_SECURITY_DESCR) {
            return fail((failedPath + L": the descriptor did not read back as set; "
                                      L"this wineserver keeps no descriptors").c_str(),
                        error);
        }
        return error == ERROR_SUCCESS ? 0 : fail((failedPath + L": not laid down").c_str(), error);
    }
    if (verb == L"keeps-security") return qm_wine_machine::keepsSecurity() ? 0 : 1;
    std::fprintf(stderr, "usage: qm-wine-machine machine init|keeps-security\n");
    return 2;
}

int securityTool(int argc, wchar_t** argv) {
    const std::wstring verb = argc >= 1 ? argv[0] : L"";
    if (verb == L"get" && argc == 2) {
        std::wstring sddl;
        const DWORD error = qm_wine_machine::getSecurity(argv[1], sddl);
        if (error != ERROR_SUCCESS) return fail(L"cannot read the security descriptor", error);
        print(sddl);
        return 0;
    }
    if (verb == L"set" && argc == 3) {
        const DWORD error = qm_wine_machine::setSecurity(argv[1], argv[2]);
        return error == ERROR_SUCCESS ? 0 : fail(L"cannot set the security descriptor", error);
    }
    if (verb == L"set-hex" && argc == 3) {
        const std::wstring hex = argv[2];
        std::basic_string<BYTE> bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
        if (hex.size() % 2 != 0 || !IsValidSecurityDescriptor(bytes.data())) {
            return fail(L"not a self-relative security descriptor", ERROR_INVALID_SECURITY_DESCR);
        }
        const DWORD error = qm_wine_machine::setSecurityBytes(argv[1], bytes.data());
        return error == ERROR_SUCCESS ? 0 : fail(L"cannot set the security descriptor", error);
    }
    std::fprintf(stderr, "usage: qm-wine-machine sd get PATH | sd set PATH SDDL | sd set-hex PATH HEX\n");
    return 2;
}

int eventTool(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qm-wine-machine event serve|set|reset|state NAME\n");
        return 2;
    }
    const std::wstring verb = argv[0];
    HANDLE event = verb == L"serve" ? CreateEventW(nullptr, TRUE, FALSE, argv[1])
                                    : OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, argv[1]);
    if (event == nullptr) return fail((L"event " + verb).c_str(), GetLastError());
    int status = 0;
    if (verb == L"serve") {
        print(L"ready");
        // A test that times a cancel sets the event here, with no Wine start
        // (about 0.5 s) between its signal and the event.
        char buffer[64];
        DWORD read = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
            if (std::memchr(buffer, 's', read) == nullptr) continue;
            if (!SetEvent(event)) return fail(L"SetEvent", GetLastError());
            print(L"set");
        }
    } else if (verb == L"set") {
        status = SetEvent(event) ? 0 : fail(L"SetEvent", GetLastError());
    } else if (verb == L"reset") {
        status = ResetEvent(event) ? 0 : fail(L"ResetEvent", GetLastError());
    } else if (verb == L"state") {
        // A zero wait on the manual-reset event reads without consuming.
        print(WaitForSingleObject(event, 0) == WAIT_OBJECT_0 ? L"set" : L"reset");
    } else {
        status = fail((L"unknown event verb " + verb).c_str(), ERROR_INVALID_PARAMETER);
    }
    CloseHandle(event);
    return status;
}

int holdTool(int argc, wchar_t** argv) {
    const bool reader = argc == 2 && std::wstring(argv[0]) == L"--reader";
    if (argc != 1 && !reader) {
        std::fprintf(stderr, "usage: qm-wine-machine hold [--reader] PATH\n");
        return 2;
    }
    HANDLE file = CreateFileW(argv[argc - 1], reader ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                              reader ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return fail(L"hold", GetLastError());
    print(L"held");
    waitForEndOfInput();
    CloseHandle(file);
    return 0;
}

int runTool(int argc, wchar_t** argv) {
    if (argc != 1) {
        std::fprintf(stderr, "usage: qm-wine-machine run COMMAND-LINE\n");
        return 2;
    }
    std::wstring commandLine = argv[0];
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child)) {
        return fail(L"CreateProcessW", GetLastError());
    }
    CloseHandle(child.hThread);
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 0;
    const BOOL known = GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hProcess);
    if (!known) return fail(L"GetExitCodeProcess", GetLastError());
    print(L"exit " + std::to_wstring(code));
    return 0;
}

int proxyTool(int argc, wchar_t** argv) {
    const std::wstring scope = argc >= 1 ? argv[0] : L"";
    const std::wstring verb = argc >= 2 ? argv[1] : L"";
    const bool machine = scope == L"machine";
    if ((machine || scope == L"user") && verb == L"set" && (argc == 3 || argc == 4)) {
        const std::wstring bypass = argc == 4 ? argv[3] : L"";
        const DWORD error = machine ? qm_wine_machine::setMachineProxy(argv[2], bypass)
                                    : qm_wine_machine::setUserProxy(argv[2], bypass);
        return error == ERROR_SUCCESS ? 0 : fail(L"cannot set the proxy", error);
    }
    if ((machine || scope == L"user") && verb == L"reset" && argc == 2) {
        const DWORD error = machine ? qm_wine_machine::resetMachineProxy() : qm_wine_machine::resetUserProxy();
        return error == ERROR_SUCCESS ? 0 : fail(L"cannot reset the proxy", error);
    }
    std::fprintf(stderr, "usage: qm-wine-machine proxy machine|user set PROXY [BYPASS] | proxy machine|user reset\n");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring tool = argc >= 2 ? argv[1] : L"";
    if (tool == L"machine") return machineTool(argc - 2, argv + 2);
    if (tool == L"sd") return securityTool(argc - 2, argv + 2);
    if (tool == L"event") return eventTool(argc - 2, argv + 2);
    if (tool == L"hold") return holdTool(argc - 2, argv + 2);
    if (tool == L"run") return runTool(argc - 2, argv + 2);
    if (tool == L"proxy") return proxyTool(argc - 2, argv + 2);
    std::fprintf(stderr,
                 "usage: qm-wine-machine machine init|keeps-security\n"
                 "       qm-wine-machine sd get|set|set-hex PATH [SDDL|HEX]\n"
                 "       qm-wine-machine event serve|set|reset|state NAME\n"
                 "       qm-wine-machine hold [--reader] PATH\n"
                 "       qm-wine-machine run COMMAND-LINE\n"
                 "       qm-wine-machine proxy machine|user set PROXY [BYPASS] | proxy machine|user reset\n");
    return 2;
}
