// What the GUI tests of the NSIS example see of its windows, from inside the
// Wine prefix (a control of a Wine window is no X window, so xdotool cannot
// read it):
//   qm-installer-probe watch       reads commands from standard input, one a
//                                  line, and answers each with one JSON line:
//     snap                         every visible top-level window of another
//                                  process, with every control below it
//                                  (null while one of them is busy)
//     settext HWND TEXT            sets a control's text, as typing it would
//   qm-installer-probe lock-check PATH ACCESS
//                                  the guide's check for another instance:
//                                  CreateFileW(PATH, ACCESS, no sharing,
//                                  OPEN_EXISTING), prints the error (0: opened)
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

std::string json(const std::wstring& text) {
    std::string out = "\"";
    for (wchar_t c : text) {
        if (c == L'"' || c == L'\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        }
    }
    return out + "\"";
}

// A window thread that does not answer within this is busy (the installer
// waits for a side mode of the downloader on its window thread): the whole
// snapshot is then given up and the caller asks again, rather than waiting
// on every control in turn.
constexpr UINT answerMs = 250;
bool busy = false;

// The text of another process's control: WM_GETTEXT is marshalled across
// processes.
std::wstring textOf(HWND window) {
    wchar_t buffer[1024] = {};
    DWORD_PTR copied = 0;
    if (!busy && !SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG,
                                      answerMs, &copied))
        busy = true;
    return buffer;
}

std::wstring classOf(HWND window) {
    wchar_t name[256] = {};
    GetClassNameW(window, name, 256);
    return name;
}

std::string describe(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    const std::wstring kind = classOf(window);
    std::string out = "{\"hwnd\":" + std::to_string(reinterpret_cast<std::uintptr_t>(window)) +
                      ",\"id\":" + std::to_string(GetDlgCtrlID(window)) + ",\"class\":" + json(kind) +
                      ",\"text\":" + json(textOf(window)) +
                      ",\"visible\":" + (IsWindowVisible(window) ? "true" : "false") +
                      ",\"enabled\":" + (IsWindowEnabled(window) ? "true" : "false") + ",\"rect\":[" +
                      std::to_string(rect.left) + "," + std::to_string(rect.top) + "," + std::to_string(rect.right) +
                      "," + std::to_string(rect.bottom) + "]";
    if (kind == L"msctls_progress32") {
        DWORD_PTR position = 0;
        if (!busy && !SendMessageTimeoutW(window, PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, answerMs, &position))
            busy = true;
        out += ",\"pos\":" + std::to_string(position);
    }
    return out;
}

BOOL CALLBACK addChild(HWND window, LPARAM found) {
    reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
    return TRUE;
}

BOOL CALLBACK addTopLevel(HWND window, LPARAM found) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != GetCurrentProcessId() && IsWindowVisible(window))
        reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
    return TRUE;
}

// null when a window did not answer in time.
std::string snap() {
    busy = false;
    std::vector<HWND> windows;
    EnumWindows(addTopLevel, reinterpret_cast<LPARAM>(&windows));
    std::string out = "[";
    for (HWND window : windows) {
        if (out.size() > 1) out += ",";
        out += describe(window);
        std::vector<HWND> children;
        EnumChildWindows(window, addChild, reinterpret_cast<LPARAM>(&children));
        out += ",\"children\":[";
        for (size_t i = 0; i < children.size(); ++i) {
            if (i > 0) out += ",";
            out += describe(children[i]);
            out += "}";
        }
        out += "]}";
    }
    return busy ? "null" : out + "]";
}

int watch() {
    std::wstring line;
    while (std::getline(std::wcin, line)) {
        std::string answer;
        if (line == L"snap") {
            answer = snap();
        } else if (line.rfind(L"settext ", 0) == 0) {
            const size_t space = line.find(L' ', 8);
            HWND window = reinterpret_cast<HWND>(std::wcstoull(line.substr(8, space - 8).c_str(), nullptr, 10));
            const std::wstring text = space == std::wstring::npos ? L"" : line.substr(space + 1);
            DWORD_PTR result = 0;
            const bool sent = SendMessageTimeoutW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()),
                                                  SMTO_ABORTIFHUNG, 2000, &result);
            answer = sent ? "\"ok\"" : "\"failed\"";
        } else {
            answer = "\"unknown command\"";
        }
        std::cout << answer << std::endl;
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 2 && std::wstring(argv[1]) == L"watch") return watch();
    if (argc == 4 && std::wstring(argv[1]) == L"lock-check") {
        const DWORD access = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 0));
        HANDLE file = CreateFileW(argv[2], access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        const DWORD error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        std::printf("%lu\n", error);
        return 0;
    }
    std::fprintf(stderr, "usage: qm-installer-probe watch | lock-check PATH ACCESS\n");
    return 2;
}
