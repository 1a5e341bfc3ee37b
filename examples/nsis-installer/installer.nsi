; The NSIS example installer: a Modern UI 2 wizard that fetches the Quellmark
; payload with quellmark-download.exe, as docs/integration.md asks, using
; only what Debian's NSIS ships (the System plugin for the Win32 calls,
; nsDialogs for the download page). Built by the Windows build:
;   makensis -WX -DPROGRAM_DIR=DIR -DOUTFILE=FILE installer.nsi
; where DIR holds quellmark-download.exe and the quellmark-release.ini its
; build wrote; every release value is read from that file when it runs.
;
; The pages: welcome, folder (checked with --validate-install-dir before it
; is left), download (bar, bytes, speed, time left, attempt; Cancel asks,
; Retry where another run can help), install and finish.
;
; Its command line, besides NSIS's /S (silent) and /D=DIR (install folder):
;   /LOG=FILE           append the downloader's lines and the outcome to FILE
;   /CANCELAFTER=BYTES  silent only: cancel, as a user would, once BYTES are
;                       on disk
; Silent (/S), it shows no page and downloads in its section, for unattended
; installs. Exit code: 0 installed; else the downloader's (2 to 6; 5 also for
; a refused installation folder), or 1 for an end outside its contract and
; for the installer's own failures (a malformed release description too).

Unicode true
; The downloader is a 64-bit program only: so is the installer, which then
; also sees the real Program Files and System32 (no WOW64 redirection).
Target amd64-unicode
RequestExecutionLevel admin
Name "Quellmark"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Quellmark"

!include MUI2.nsh
!include nsDialogs.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include StrFunc.nsh
!include WordFunc.nsh
!include WinMessages.nsh
${StrLoc}

!define EVENT_PREFIX "Local\QuellmarkDownloadCancel-"
!define SETUP_DIR "$PROGRAMFILES64\Quellmark Setup"
!define POLL_MS 50
; The page's timer: the downloader writes at most four lines a second.
!define TICK_MS 100
; The guide bounds the time from the signal to the downloader's exit (about
; 15 s, "A cancel that takes long"); past this grace, twice that bound, it is
; terminated, which the guide says is safe (the next run resumes): only a
; downloader that broke its word is ever terminated.
!define CANCEL_GRACE_MS 30000
; A line longer than this is no progress line: it is dropped unread.
!define LINE_LIMIT 200
; The release description is a few hundred bytes; past this it is not one.
!define RELEASE_LIMIT 16384


Var Release      ; quellmark-release.ini
Var Exe
Var Cache
Var Event
Var EventName
Var Job
Var Process
Var PipeRead
Var Buffer
Var Pending
Var Dropping     ; 1 while the rest of an overlong line is skipped
Var Phase        ; of the last progress line, "" before the first
Var Done
Var Total
Var Speed        ; of the last "downloading" line
Var Attempt
Var Code
Var Log
Var CancelAfter
Var CancelledAt  ; the tick of the cancel, "" before it
Var Terminated
Var ExitCode
Var Outcome
; The release description's values, once it has passed every check.
Var RelVersion
Var RelHost
Var RelUrl
Var RelSize
Var RelSha256
Var RelCacheDir
Var RelFault     ; the first fault found, "" for none
Var SizeText     ; the payload's size in words, for the welcome page
; The download page.
Var State        ; "" before, running, cancelling, asking, done, failed, cancelled
Var Asking       ; 1 while "Stop the download?" is open
Var PageStatus
Var PageBytes
Var PageSpeed
Var PageBar
Var PageRetry
Var UserCancelled ; 1 once the user confirmed a cancel
Var Deferred     ; 1 once an end has waited for the box

; Modern UI 2 defines .onUserAbort itself: Cancel (and the window's close
; box) reach the installer through this hook instead.
!define MUI_CUSTOMFUNCTION_ABORT OnUserAbort
!define MUI_WELCOMEPAGE_TEXT "Setup downloads Quellmark (about $SizeText) from the Quellmark release server and installs it.$\r$\n$\r$\nA download that stops keeps what it has: the next run of Setup resumes where it stopped.$\r$\n$\r$\nClick Next to continue."
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
Page custom DownloadPageCreate DownloadPageLeave
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_LANGUAGE "English"

; --- the release description --------------------------------------------

; Reads $Release by the guide's rule, byte by byte (NSIS compares strings
; without case, so each byte's class is judged from its number as it is
; read). On success the Rel* variables hold its values and $RelFault is "";
; otherwise $RelFault names the first fault.
Var RdLine
Var RdLineNo
Var RdLen
Var RdEq         ; the position of the first "=", -1 for none
Var RdKeyOk      ; the bytes before it are A-Z, 0-9 and _ only
Var RdDigits     ; the value is decimal digits only
Var RdHex        ; the value is lower-case hexadecimal digits only
Var RdSpace      ; the value holds a space
Var RdCR         ; 1 after a carriage return
Var RdHeader     ; 1 once the header has been seen
Var RdKeys       ; 1 once a key has been seen
Var RdSeen       ; the known keys seen so far, as "|KEY|KEY..."

Function ReadRelease
  StrCpy $RelFault ""
  StrCpy $RdSeen "|"
  StrCpy $RdHeader 0
  StrCpy $RdKeys 0
  StrCpy $RdLineNo 1
  Call RdNewLine
  ClearErrors
  FileOpen $R0 $Release r
  ${If} ${Errors}
    StrCpy $RelFault "it cannot be opened"
    Return
  ${EndIf}
  FileSeek $R0 0 END $R1
  ${If} $R1 > ${RELEASE_LIMIT}
    FileClose $R0
    StrCpy $RelFault "it is larger than 16 KiB"
    Return
  ${EndIf}
  FileSeek $R0 0 SET
  ${Do}
    ClearErrors
    FileReadByte $R0 $R2
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    ${If} $RdCR == 1
    ${AndIf} $R2 != 10
      StrCpy $RelFault "line $RdLineNo holds a carriage return that does not end it"
      ${Break}
    ${EndIf}
    ${If} $R2 == 10
      Call RdTakeLine
      ${If} $RelFault != ""
        ${Break}
      ${EndIf}
      IntOp $RdLineNo $RdLineNo + 1
      Call RdNewLine
    ${ElseIf} $R2 == 13
      StrCpy $RdCR 1
    ${ElseIf} $R2 < 32
    ${OrIf} $R2 > 126
      IntFmt $R3 "0x%02X" $R2
      StrCpy $RelFault "line $RdLineNo holds a byte that is not printable ASCII ($R3)"
      ${Break}
    ${Else}
      Call RdTakeByte
    ${EndIf}
  ${Loop}
  FileClose $R0
  ${If} $RelFault != ""
    Return
  ${EndIf}
  ${If} $RdCR == 1
    StrCpy $RelFault "line $RdLineNo holds a carriage return that does not end it"
    Return
  ${EndIf}
  ; The last line may end without a line feed.
  ${If} $RdLen > 0
    Call RdTakeLine
    ${If} $RelFault != ""
      Return
    ${EndIf}
  ${EndIf}
  ${If} $RdHeader == 0
    StrCpy $RelFault "the [QUELLMARK_RELEASE] header is missing"
    Return
  ${EndIf}
  ${ForEach} $R1 1 6 + 1
    ${WordFind} "VERSION HOST URL SIZE SHA256 CACHE_DIR_IN_PROGRAMDATA" " " "+$R1" $R2
    ${StrLoc} $R3 $RdSeen "|$R2|" ">"
    ${If} $R3 == ""
      StrCpy $RelFault "$R2 is missing"
      Return
    ${EndIf}
  ${Next}
FunctionEnd

Function RdNewLine
  StrCpy $RdLine ""
  StrCpy $RdLen 0
  StrCpy $RdEq -1
  StrCpy $RdKeyOk 1
  StrCpy $RdDigits 1
  StrCpy $RdHex 1
  StrCpy $RdSpace 0
  StrCpy $RdCR 0
FunctionEnd

; One printable byte ($R2) of the line.
Function RdTakeByte
  ; A line is far shorter than NSIS's 1024 characters; a longer one is
  ; already not a line of this file.
  ${If} $RdLen >= 1000
    StrCpy $RelFault "line $RdLineNo is longer than 1000 characters"
    Return
  ${EndIf}
  ${If} $RdEq < 0
    ${If} $R2 == 61   ; "="
      StrCpy $RdEq $RdLen
    ${ElseIf} $R2 >= 65
    ${AndIf} $R2 <= 90
    ${ElseIf} $R2 >= 48
    ${AndIf} $R2 <= 57
    ${ElseIf} $R2 == 95
    ${Else}
      StrCpy $RdKeyOk 0
    ${EndIf}
  ${Else}
    ${If} $R2 < 48
    ${OrIf} $R2 > 57
      StrCpy $RdDigits 0
      ${If} $R2 < 97
      ${OrIf} $R2 > 102
        StrCpy $RdHex 0
      ${EndIf}
    ${EndIf}
    ${If} $R2 == 32
      StrCpy $RdSpace 1
    ${EndIf}
  ${EndIf}
  IntFmt $R3 "%c" $R2
  StrCpy $RdLine "$RdLine$R3"
  IntOp $RdLen $RdLen + 1
FunctionEnd

; One whole line, without its line end.
Function RdTakeLine
  StrCpy $R3 $RdLine 1
  ${If} $RdLen == 0
    Return
  ${ElseIf} $R3 == ";"
    Return
  ${ElseIf} $RdLine S== "[QUELLMARK_RELEASE]"
    ${If} $RdHeader == 1
      StrCpy $RelFault "line $RdLineNo is a second [QUELLMARK_RELEASE] header"
    ${ElseIf} $RdKeys == 1
      StrCpy $RelFault "line $RdLineNo: the [QUELLMARK_RELEASE] header comes after a key"
    ${EndIf}
    StrCpy $RdHeader 1
    Return
  ${ElseIf} $RdEq <= 0
  ${OrIf} $RdKeyOk == 0
    StrCpy $RelFault "line $RdLineNo is neither empty, a comment, the header nor KEY=VALUE"
    Return
  ${EndIf}
  ${If} $RdHeader == 0
    StrCpy $RelFault "line $RdLineNo: a key before the [QUELLMARK_RELEASE] header"
    Return
  ${EndIf}
  StrCpy $RdKeys 1
  StrCpy $R4 $RdLine $RdEq      ; the key
  IntOp $R5 $RdEq + 1
  StrCpy $R5 $RdLine "" $R5     ; the value
  ${If} $R4 S== "VERSION"
  ${OrIf} $R4 S== "HOST"
  ${OrIf} $R4 S== "URL"
  ${OrIf} $R4 S== "SIZE"
  ${OrIf} $R4 S== "SHA256"
  ${OrIf} $R4 S== "CACHE_DIR_IN_PROGRAMDATA"
  ${Else}
    Return   ; other keys are ignored
  ${EndIf}
  ${StrLoc} $R6 $RdSeen "|$R4|" ">"
  ${If} $R6 != ""
    StrCpy $RelFault "line $RdLineNo: $R4 a second time"
    Return
  ${EndIf}
  StrCpy $RdSeen "$RdSeen$R4|"
  StrLen $R6 $R5
  StrCpy $R7 $R5 1
  ${If} $R4 S== "VERSION"
  ${OrIf} $R4 S== "HOST"
    ${If} $R6 == 0
    ${OrIf} $RdSpace == 1
      StrCpy $RelFault "line $RdLineNo: $R4 is empty or holds a space"
      Return
    ${EndIf}
    ${If} $R4 S== "VERSION"
      StrCpy $RelVersion $R5
    ${Else}
      StrCpy $RelHost $R5
    ${EndIf}
  ${ElseIf} $R4 S== "SHA256"
    ${If} $R6 != 64
    ${OrIf} $RdHex == 0
      StrCpy $RelFault "line $RdLineNo: SHA256 is not 64 lower-case hexadecimal digits"
      Return
    ${EndIf}
    StrCpy $RelSha256 $R5
  ${ElseIf} $R4 S== "SIZE"
    ${If} $R6 == 0
    ${OrIf} $R6 > 20
    ${OrIf} $RdDigits == 0
    ${OrIf} $R7 == "0"
      StrCpy $RelFault "line $RdLineNo: SIZE is not a decimal number of at most 20 digits without a leading zero"
      Return
    ${EndIf}
    StrCpy $RelSize $R5
  ${ElseIf} $R4 S== "URL"
    StrCpy $RelUrl $R5
  ${Else}
    StrCpy $RelCacheDir $R5
  ${EndIf}
FunctionEnd

; The checks across keys, once every key is in: the URL and the cache path
; follow from the others, and the program beside the file must accept the
; URL, or the file describes another build.
Function CheckRelease
  ${If} $RelUrl S!= "https://$RelHost/releases/Quellmark/$RelVersion/$RelSha256.7z"
    StrCpy $RelFault "URL is not https://HOST/releases/Quellmark/VERSION/SHA256.7z"
    Return
  ${EndIf}
  ${If} $RelCacheDir S!= "Quellmark\InstallerCache\$RelSha256"
    StrCpy $RelFault "CACHE_DIR_IN_PROGRAMDATA is not Quellmark\InstallerCache\SHA256"
    Return
  ${EndIf}
  StrCpy $R0 '"$Exe" --validate-url-only "$RelUrl"'
  Call RunSideMode
  ${If} $R0 != 0
    StrCpy $RelFault "the program beside it refuses its URL (exit code $R0): it describes another build"
  ${EndIf}
FunctionEnd

Var Retryable    ; 1 when another run can help an exit code 5

; --- small helpers ----------------------------------------------------------

; Appends $R9 and a line feed to the /LOG file, when there is one.
Function WriteLog
  ${If} $Log != ""
    FileOpen $R8 $Log a
    FileSeek $R8 0 END
    FileWrite $R8 "$R9$\n"
    FileClose $R8
  ${EndIf}
FunctionEnd

; Runs the command line $R0 of the downloader without a window and waits:
; the exit code in $R0 (for the side modes, which print nothing).
Function RunSideMode
  System::Alloc 104                      ; STARTUPINFOW, zeroed
  Pop $1
  System::Call '*$1(i 104)'
  System::Call '*(p, p, i, i) p .r2'     ; PROCESS_INFORMATION
  ; 0x08000000 CREATE_NO_WINDOW
  System::Call 'kernel32::CreateProcessW(w "$Exe", w R0, p 0, p 0, i 0, i 0x08000000, p 0, p 0, p r1, p r2) i .r0'
  ${If} $0 == 0
    StrCpy $R0 "start failed"
  ${Else}
    System::Call '*$2(p .r3, p .r4)'
    System::Call 'kernel32::CloseHandle(p r4)'
    System::Call 'kernel32::WaitForSingleObject(p r3, i -1)'
    System::Call 'kernel32::GetExitCodeProcess(p r3, *i .R0)'
    System::Call 'kernel32::CloseHandle(p r3)'
  ${EndIf}
  System::Free $1
  System::Free $2
FunctionEnd

; A manual-reset event under a fresh name of 128 random bits: a name that
; exists already is someone else's event (183), so another is drawn.
Function CreateCancelEvent
  StrCpy $Event 0
  System::Alloc 16
  Pop $1
  ${For} $R1 1 3
    ; 2: BCRYPT_USE_SYSTEM_PREFERRED_RNG
    System::Call 'bcrypt::BCryptGenRandom(p 0, p r1, i 16, i 2) i .r0'
    ${If} $0 != 0
      ${Break}
    ${EndIf}
    System::Call '*$1(i .r2, i .r3, i .r4, i .r5)'
    IntFmt $2 "%08x" $2
    IntFmt $3 "%08x" $3
    IntFmt $4 "%08x" $4
    IntFmt $5 "%08x" $5
    StrCpy $EventName "${EVENT_PREFIX}$2$3$4$5"
    ; Manual reset (1), not signalled (0); ?e pushes GetLastError.
    System::Call 'kernel32::CreateEventW(p 0, i 1, i 0, w "$EventName") p .r0 ?e'
    Pop $6
    ${If} $0 P<> 0
    ${AndIf} $6 == 183
      System::Call 'kernel32::CloseHandle(p r0)'
    ${ElseIf} $0 P<> 0
      StrCpy $Event $0
      ${Break}
    ${EndIf}
  ${Next}
  System::Free $1
FunctionEnd

; Starts the download: its standard output into a pipe whose read end only
; the installer holds, in a job object that ends it with the installer.
; $Process and $PipeRead on success; $0 is 0 on failure.
Function StartDownloader
  ; A job that kills what is in it when its last handle closes: the
  ; installer's, also when the installer crashes or is killed.
  System::Call 'kernel32::CreateJobObjectW(p 0, p 0) p .r0'
  StrCpy $Job $0
  ; JOBOBJECT_EXTENDED_LIMIT_INFORMATION, 144 bytes on x64. The System
  ; plugin packs a structure without alignment, so each field is written
  ; at its offset: LimitFlags at 16, after two 8-byte time limits.
  System::Alloc 144
  Pop $1
  System::Call '*$1(l 0, l 0, i 0x2000)'   ; JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE
  ; 9: JobObjectExtendedLimitInformation
  System::Call 'kernel32::SetInformationJobObject(p $Job, i 9, p r1, i 144) i .r0'
  System::Free $1
  ${If} $0 == 0
    Return
  ${EndIf}

  ; SECURITY_ATTRIBUTES (24 bytes on x64): bInheritHandle at 16.
  System::Call '*(i 24, i 0, p 0, i 1, i 0) p .r1'
  System::Call 'kernel32::CreatePipe(*p .r2, *p .r3, p r1, i 0) i .r0'
  System::Free $1
  ${If} $0 == 0
    Return
  ${EndIf}
  StrCpy $PipeRead $2
  ; bInheritHandles hands the child every inheritable handle the installer
  ; holds. The read end must not be one of them: the pipe would then never
  ; end for its reader.
  System::Call 'kernel32::SetHandleInformation(p r2, i 1, i 0)'   ; HANDLE_FLAG_INHERIT off

  ; STARTUPINFOW, 104 bytes on x64: dwFlags at 60, hStdInput at 80,
  ; hStdOutput at 88, hStdError at 96. No standard input, no standard
  ; error (the downloader reads none and writes none to it).
  System::Alloc 104
  Pop $4
  System::Call '*$4(i 104)'
  IntPtrOp $5 $4 + 60
  System::Call '*$5(i 0x100)'                      ; STARTF_USESTDHANDLES
  IntPtrOp $5 $4 + 88
  System::Call '*$5(p r3)'
  System::Call '*(p, p, i, i) p .r6'               ; PROCESS_INFORMATION
  StrCpy $R0 '"$Exe" --cache-dir "$Cache" --status "$Cache\status.txt" --cancel-event $EventName'
  ; Suspended, so that it is in the job before it can run (and start
  ; anything); 0x08000004: CREATE_NO_WINDOW | CREATE_SUSPENDED.
  System::Call 'kernel32::CreateProcessW(w "$Exe", w R0, p 0, p 0, i 1, i 0x08000004, p 0, p 0, p r4, p r6) i .r0'
  System::Free $4
  ; The installer's copy of the write end goes at once, or the pipe never ends.
  System::Call 'kernel32::CloseHandle(p r3)'
  ${If} $0 != 0
    System::Call '*$6(p .r7, p .r8)'
    StrCpy $Process $7
    System::Call 'kernel32::AssignProcessToJobObject(p $Job, p r7) i .r0'
    ${If} $0 == 0
      System::Call 'kernel32::TerminateProcess(p r7, i 1)'
    ${Else}
      System::Call 'kernel32::ResumeThread(p r8)'
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r8)'
  ${EndIf}
  System::Free $6
FunctionEnd

; $R0 is 1 when $R6 is a plain decimal of at most 18 digits, which a 64-bit
; IntPtrOp reads back unchanged; it would take "-5", "+1", " 7", "1_0",
; "010" or "0x1" as numbers otherwise.
Function IsPlainNumber
  Push $R1
  Push $R5
  Push $R8
  StrCpy $R0 0
  StrLen $R8 $R6
  StrCpy $R1 $R6 1
  IntPtrOp $R5 $R6 + 0
  ${If} $R8 <= 18
  ${AndIf} $R1 != "-"
  ${AndIf} $R5 == $R6
    StrCpy $R0 1
  ${EndIf}
  Pop $R8
  Pop $R5
  Pop $R1
FunctionEnd

; Takes in one whole line ($R9, without its line feed).
Function TakeLine
  Call WriteLog
  StrCpy $R1 $R9 13
  ${If} $R1 != "ZTR_PROGRESS|"
    Return   ; the guide: ignore any other line
  ${EndIf}
  ${WordFind} $R9 "|" "#" $R1
  ${If} $R1 != 7
    Return
  ${EndIf}
  ${WordFind} $R9 "|" "+2" $R2
  ${WordFind} $R9 "|" "+3" $R3
  ${WordFind} $R9 "|" "+4" $R4
  ${WordFind} $R9 "|" "+5" $R5
  ${WordFind} $R9 "|" "+6" $R8
  ${WordFind} $R9 "|" "+7" $R7
  StrCpy $R6 $R3
  Call IsPlainNumber
  ${If} $R0 == 1
    StrCpy $R6 $R4
    Call IsPlainNumber
  ${EndIf}
  ${If} $R0 == 1
    StrCpy $R6 $R7
    Call IsPlainNumber
  ${EndIf}
  ${If} $R0 == 1
    StrCpy $R6 $R5
    Call IsPlainNumber
  ${EndIf}
  ${If} $R0 == 1
    StrCpy $R6 $R8
    Call IsPlainNumber
  ${EndIf}
  ${If} $R0 != 1
    Return
  ${EndIf}
  ${IfNot} $R2 == "connecting"
  ${AndIfNot} $R2 == "downloading"
  ${AndIfNot} $R2 == "verifying"
  ${AndIfNot} $R2 == "complete"
  ${AndIfNot} $R2 == "retrying"
  ${AndIfNot} $R2 == "cancelled"
  ${AndIfNot} $R2 == "error"
    Return
  ${EndIf}
  StrCpy $Phase $R2
  StrCpy $Done $R3
  StrCpy $Total $R4
  StrCpy $Code $R7
  StrCpy $Attempt $R8
  ${If} $Phase == "downloading"
    StrCpy $Speed $R5
  ${EndIf}
  ; NSIS moves its own progress bar by the instructions it runs, so the
  ; figures go into the status text. IntOp is 32-bit: done*100 overflows
  ; past 21 MB; IntPtrOp is 64-bit in an amd64 installer.
  ${If} $Phase == "downloading"
  ${AndIf} $Total P> 0
    IntPtrOp $R1 $Done * 100
    IntPtrOp $R1 $R1 / $Total
    IntPtrOp $R2 $Done / 1048576
    IntPtrOp $R3 $Total / 1048576
    DetailPrint "Downloading: $R1% ($R2 of $R3 MiB)"
  ${ElseIf} $Phase == "retrying"
    DetailPrint "A network problem (code $Code): trying again"
  ${ElseIf} $Phase == "connecting"
    DetailPrint "Connecting to the server"
  ${ElseIf} $Phase == "verifying"
    DetailPrint "Checking the download"
  ${EndIf}
FunctionEnd

; Reads what the pipe holds now, without blocking (PeekNamedPipe first), and
; takes in each whole line. $0 is 0 once the pipe has ended.
Function ReadPipe
  System::Call 'kernel32::PeekNamedPipe(p $PipeRead, p 0, i 0, p 0, *i .r1, p 0) i .r0'
  ${If} $0 == 0
  ${OrIf} $1 == 0
    Return
  ${EndIf}
  ; At most 512 bytes at a time: with what is pending, a string stays
  ; within NSIS's 1024 characters.
  ${If} $1 > 512
    StrCpy $1 512
  ${EndIf}
  System::Call 'kernel32::ReadFile(p $PipeRead, p $Buffer, i r1, *i .r2, p 0) i .r0'
  ${If} $0 == 0
    Return
  ${EndIf}
  IntPtrOp $3 $Buffer + $2
  System::Call '*$3(&i1 0)'            ; ends the bytes as a string
  System::Call '*$Buffer(&m513 .r4)'   ; ASCII to the installer's UTF-16
  StrCpy $Pending "$Pending$4"
  ${Do}
    ${StrLoc} $5 $Pending "$\n" ">"
    ${If} $5 == ""
      StrLen $6 $Pending
      ${If} $6 > ${LINE_LIMIT}
        StrCpy $Pending ""
        StrCpy $Dropping 1
      ${EndIf}
      ${Break}
    ${EndIf}
    StrCpy $R9 $Pending $5
    IntOp $5 $5 + 1
    StrCpy $Pending $Pending "" $5
    ${If} $Dropping == 1
      StrCpy $Dropping 0
    ${Else}
      Call TakeLine
    ${EndIf}
  ${Loop}
  StrCpy $0 1
FunctionEnd

; The end in words, from the exit code and the last line ($Outcome), and
; the installer's exit code ($ExitCode becomes it).
Function DescribeOutcome
  StrCpy $Retryable 0
  ${If} $Terminated == 1
    StrCpy $Outcome "The download was cancelled. Run the installer again to resume where it stopped."
    StrCpy $ExitCode 2
  ${ElseIf} $ExitCode == 0
  ${AndIf} $Phase == "complete"
    StrCpy $Outcome "The download is complete."
  ${ElseIf} $ExitCode == 2
    StrCpy $Outcome "The download was cancelled. Run the installer again to resume where it stopped."
  ${ElseIf} $ExitCode == 3
    ${If} $Code P> 100000
    ${AndIf} $Code P< 101000
      IntOp $0 $Code - 100000
      StrCpy $Outcome "The server refused the download (HTTP $0). Try again later; the installer resumes where it stopped."
    ${Else}
      StrCpy $Outcome "A network problem stopped the download (code $Code). Check the connection and try again later; the installer resumes where it stopped."
    ${EndIf}
  ${ElseIf} $ExitCode == 4
    StrCpy $Outcome "The downloaded file is corrupt (code $Code). Please report this to Quellmark support."
  ${ElseIf} $ExitCode == 5
  ${AndIf} $Phase == "error"
    StrCpy $Outcome "A system error stopped the download (code $Code): check the free disk space and run the installer as administrator."
  ${ElseIf} $ExitCode == 5
    Call AnotherInstanceRuns
    ${If} $R0 == 1
      StrCpy $Outcome "Another installer is downloading this file. Try again once it has finished."
      StrCpy $Retryable 1
    ${Else}
      StrCpy $Outcome "The download cache $Cache is not protected: an administrator needs to remove it. Setup does not repair it."
    ${EndIf}
  ${ElseIf} $ExitCode == 6
    StrCpy $Outcome "This installer is configured wrongly. Please report this to Quellmark support."
  ${Else}
    ; Also an exit code 0 without "complete", or a crash's 0xC0000005.
    StrCpy $Outcome "The downloader ended unexpectedly (exit code $ExitCode, last report: $Phase). Run the installer again; it resumes where it stopped."
    StrCpy $ExitCode 1
  ${EndIf}
FunctionEnd

; --- what the page shows --------------------------------------------------

; $R0: the bytes $R6 in megabytes with one decimal ("20.4 MB"), as a
; person reads sizes (10^6 bytes). IntPtrOp: 64-bit in an amd64 installer.
Function MegabytesText
  Push $R1
  IntPtrOp $R1 $R6 / 100000
  IntPtrOp $R0 $R1 / 10
  IntPtrOp $R1 $R1 % 10
  StrCpy $R0 "$R0.$R1 MB"
  Pop $R1
FunctionEnd

; The page from the last line: what is happening, the bar, the bytes, the
; speed and the time left.
Function ShowProgress
  ${If} $State == "cancelling"
    ${NSD_SetText} $PageStatus "Stopping the download."
  ${ElseIf} $Phase == "downloading"
    ${NSD_SetText} $PageStatus "Downloading. (Attempt $Attempt of 3)"
  ${ElseIf} $Phase == "connecting"
    ${NSD_SetText} $PageStatus "Connecting to the server. (Attempt $Attempt of 3)"
  ${ElseIf} $Phase == "retrying"
    ${NSD_SetText} $PageStatus "A network problem (code $Code): trying again. (Attempt $Attempt of 3 failed)"
  ${ElseIf} $Phase == "verifying"
    ${NSD_SetText} $PageStatus "Checking the download."
  ${EndIf}
  ${If} $Total P> 0
    IntPtrOp $R1 $Done * 1000
    IntPtrOp $R1 $R1 / $Total
    SendMessage $PageBar ${PBM_SETPOS} $R1 0
    IntPtrOp $R2 $R1 / 10
    StrCpy $R6 $Done
    Call MegabytesText
    StrCpy $R3 $R0
    StrCpy $R6 $Total
    Call MegabytesText
    ${NSD_SetText} $PageBytes "$R3 of $R0 ($R2%)"
  ${EndIf}
  ; The speed is an average over this transfer: it means something on
  ; "downloading" lines only (the guide, "Speed").
  ${If} $Phase == "downloading"
  ${AndIf} $Speed P> 0
  ${AndIf} $State == "running"
    StrCpy $R6 $Speed
    Call MegabytesText
    IntPtrOp $R1 $Total - $Done
    IntPtrOp $R1 $R1 / $Speed
    IntPtrOp $R2 $R1 / 60
    IntPtrOp $R3 $R1 % 60
    IntFmt $R3 "%02d" $R3
    ${NSD_SetText} $PageSpeed "$R0/s, about $R2:$R3 left"
  ${Else}
    ${NSD_SetText} $PageSpeed ""
  ${EndIf}
FunctionEnd

Function SetCancelText
  Pop $R0
  GetDlgItem $R1 $HWNDPARENT 2
  SendMessage $R1 ${WM_SETTEXT} 0 "STR:$R0"
  EnableWindow $R1 1
FunctionEnd

; --- the pages ------------------------------------------------------------

Function .onInit
  ${GetParameters} $R0
  ${GetOptions} $R0 "/LOG=" $Log
  ${GetOptions} $R0 "/CANCELAFTER=" $CancelAfter
  StrCpy $ExitCode 2
  StrCpy $Outcome "Setup was cancelled before the download."
  ; $APPDATA is now the ProgramData known folder, as the downloader's.
  SetShellVarContext all
  ; The downloader runs with the installer's administrator rights: it lies
  ; where only administrators can write, never in $TEMP or $PLUGINSDIR (the
  ; user's own, which the same user's unelevated programs can change).
  SetOutPath "${SETUP_DIR}"
  File "${PROGRAM_DIR}\quellmark-download.exe"
  File "${PROGRAM_DIR}\quellmark-release.ini"
  StrCpy $Exe "$OUTDIR\quellmark-download.exe"
  StrCpy $Release "$OUTDIR\quellmark-release.ini"
  Call ReadRelease
  ${If} $RelFault == ""
    Call CheckRelease
  ${EndIf}
  ${If} $RelFault != ""
    StrCpy $ExitCode 1
    StrCpy $Outcome "The release description quellmark-release.ini cannot be used: $RelFault. This installer is configured wrongly: please report this to Quellmark support."
    MessageBox MB_ICONSTOP $Outcome /SD IDOK
    Call EndInstaller
    Quit
  ${EndIf}
  StrCpy $Cache "$APPDATA\$RelCacheDir"
  StrCpy $R6 $RelSize
  Call MegabytesText
  StrCpy $SizeText $R0
  StrCpy $R9 "release $RelVersion, cache $Cache"
  Call WriteLog
FunctionEnd

Function DirectoryLeave
  StrCpy $R0 '"$Exe" --validate-install-dir "$INSTDIR"'
  Call RunSideMode
  ${If} $R0 != 0
    StrCpy $R9 "folder refused: $INSTDIR"
    Call WriteLog
    MessageBox MB_ICONEXCLAMATION|MB_OK "The folder $INSTDIR cannot be used for Quellmark. Choose a folder inside Program Files."
    Abort
  ${EndIf}
FunctionEnd

Function DownloadPageCreate
  ${If} $State == "done"
    Abort   ; downloaded already: the page is not shown again
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "Downloading Quellmark" "Setup downloads $SizeText from the Quellmark release server."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 24u ""
  Pop $PageStatus
  ${NSD_CreateProgressBar} 0 26u 100% 12u ""
  Pop $PageBar
  SendMessage $PageBar ${PBM_SETRANGE32} 0 1000
  ${NSD_CreateLabel} 0 44u 100% 12u ""
  Pop $PageBytes
  ${NSD_CreateLabel} 0 58u 100% 12u ""
  Pop $PageSpeed
  ${NSD_CreateButton} 0 80u 60u 15u "&Retry"
  Pop $PageRetry
  ${NSD_OnClick} $PageRetry OnRetry
  ; The page's timer dies with the page: while the download runs, the
  ; page must not be left, so Back and Next stay greyed and the leave
  ; function refuses.
  GetDlgItem $0 $HWNDPARENT 1
  EnableWindow $0 0
  GetDlgItem $0 $HWNDPARENT 3
  EnableWindow $0 0
  Call StartDownload
  nsDialogs::Show
FunctionEnd

Function DownloadPageLeave
  ${If} $State != "done"
    Abort
  ${EndIf}
FunctionEnd

; Starts a download from the page, with its timer.
Function StartDownload
  ShowWindow $PageRetry ${SW_HIDE}
  Push "Cancel"
  Call SetCancelText
  StrCpy $Phase ""
  StrCpy $Done 0
  StrCpy $Total 0
  StrCpy $Speed 0
  StrCpy $Attempt 1
  StrCpy $CancelledAt ""
  StrCpy $Terminated 0
  StrCpy $UserCancelled 0
  StrCpy $Deferred 0
  StrCpy $Pending ""
  StrCpy $Dropping 0
  ${NSD_SetText} $PageStatus "Connecting to the server."
  ${NSD_SetText} $PageSpeed ""
  Call CreateCancelEvent
  ${If} $Event == 0
    StrCpy $Outcome "The installer could not create its cancel event."
    Goto failed
  ${EndIf}
  Call StartDownloader
  ${If} $0 == 0
    System::Call 'kernel32::CloseHandle(p $Event)'
    StrCpy $Outcome "The installer could not start the download."
    Goto failed
  ${EndIf}
  System::Alloc 513
  Pop $Buffer
  StrCpy $State "running"
  ${NSD_CreateTimer} OnTick ${TICK_MS}
  Return
failed:
  StrCpy $ExitCode 1
  StrCpy $State "failed"
  ${NSD_SetText} $PageStatus $Outcome
  Push "&Close"
  Call SetCancelText
FunctionEnd

Function OnRetry
  Pop $0   ; the button
  StrCpy $R9 "retry"
  Call WriteLog
  Call StartDownload
FunctionEnd

; The timer's callback. It can also run inside a message box's own message
; loop (the box of "Stop the download?", which Cancel opens in the middle
; of other script), so it keeps every register as it found it.
Function OnTick
  System::Store "s"
  Call Tick
  System::Store "l"
FunctionEnd

Function Tick
  ${If} $State != "running"
  ${AndIf} $State != "cancelling"
    Return
  ${EndIf}
  System::Call 'kernel32::WaitForSingleObject(p $Process, i 0) i .r9'
  ${Do}
    Call ReadPipe
  ${LoopWhile} $1 > 0
  Call ShowProgress
  ${If} $9 == 258   ; WAIT_TIMEOUT: it runs
    ${If} $CancelledAt != ""
    ${AndIf} $Terminated == 0
      System::Call 'kernel32::GetTickCount64() l .r0'
      IntPtrOp $0 $0 - $CancelledAt
      ${If} $0 P> ${CANCEL_GRACE_MS}
        System::Call 'kernel32::TerminateProcess(p $Process, i 1223)'
        StrCpy $Terminated 1
      ${EndIf}
    ${EndIf}
    Return
  ${EndIf}
  ; It has exited and its lines are read. While "Stop the download?" is
  ; open the end waits for the answer, which must meet the state it asked
  ; about: the box's own loop keeps the timer going.
  ${If} $Asking == 1
    ${If} $Deferred != 1
      StrCpy $Deferred 1
      StrCpy $R9 "the download has ended: the end waits for the answer"
      Call WriteLog
    ${EndIf}
    Return
  ${EndIf}
  ${NSD_KillTimer} OnTick
  Call CloseDownload
  StrCpy $R9 "downloader ended: $ExitCode"
  Call WriteLog
  ${If} $ExitCode == 0
    StrCpy $State "done"
    ${NSD_SetText} $PageStatus $Outcome
    ${NSD_SetText} $PageSpeed ""
    ; Leave the page as Next would: the wizard's next-page notification,
    ; posted, so that it runs once this callback has returned (0x408,
    ; WM_NOTIFY_OUTER_NEXT; wParam 1 moves one page on).
    GetDlgItem $0 $HWNDPARENT 1
    EnableWindow $0 1
    System::Call 'user32::PostMessageW(p $HWNDPARENT, i 0x408, p 1, p 0)'
  ${ElseIf} $UserCancelled == 1
  ${AndIf} $ExitCode == 2
    StrCpy $State "cancelled"
    StrCpy $R6 $Done
    Call MegabytesText
    StrCpy $Outcome "The download was stopped. The $R0 downloaded so far are kept: run Setup again and it resumes where it stopped."
    ${NSD_SetText} $PageStatus $Outcome
    Push "&Close"
    Call SetCancelText
  ${Else}
    StrCpy $State "failed"
    ${NSD_SetText} $PageStatus $Outcome
    ${NSD_SetText} $PageSpeed ""
    Push "&Close"
    Call SetCancelText
    ; Another run helps after a network failure or a damaged download (it
    ; resumes, or starts over), after another installer's download and after
    ; an end outside the contract; not after a refused cache or a wrong build.
    ${If} $ExitCode == 3
    ${OrIf} $ExitCode == 4
    ${OrIf} $ExitCode == 1
    ${OrIf} $Retryable == 1
      ShowWindow $PageRetry ${SW_SHOW}
    ${EndIf}
  ${EndIf}
FunctionEnd

; Cancel, the close box and Alt+F4 come here (MUI_CUSTOMFUNCTION_ABORT);
; Abort keeps the wizard open.
Function OnUserAbort
  ${If} $State == "running"
    StrCpy $Asking 1
    StrCpy $R6 $Done
    Call MegabytesText
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Stop the download?$\r$\n$\r$\nWhat is downloaded so far ($R0) is kept, and the next run of Setup resumes from there." IDYES stop
    StrCpy $Asking 0
    Abort
  stop:
    StrCpy $Asking 0
    ; The download may have ended while the box was open: then the event
    ; changes nothing and the next tick reports that end.
    System::Call 'kernel32::SetEvent(p $Event)'
    System::Call 'kernel32::GetTickCount64() l .r0'
    StrCpy $CancelledAt $0
    StrCpy $UserCancelled 1
    StrCpy $State "cancelling"
    StrCpy $R9 "cancel: the event is signalled"
    Call WriteLog
    ${NSD_SetText} $PageStatus "Stopping the download."
    GetDlgItem $0 $HWNDPARENT 2
    EnableWindow $0 0
    Abort
  ${ElseIf} $State == "cancelling"
    Abort
  ${EndIf}
  ; Nothing runs: the wizard closes.
FunctionEnd

Function .onGUIEnd
  Call EndInstaller
FunctionEnd

; --- the end of a download, and of the installer --------------------------

; The downloader has exited: its exit code, the handles closed, the end
; in words ($Outcome, $ExitCode).
Function CloseDownload
  ; GetExitCodeProcess gives a DWORD, which NSIS holds as a signed 32-bit
  ; number (0xC000013A reads -1073741510): %u prints it as Windows means it.
  System::Call 'kernel32::GetExitCodeProcess(p $Process, *i .r0)'
  IntFmt $ExitCode "%u" $0
  System::Free $Buffer
  System::Call 'kernel32::CloseHandle(p $Process)'
  System::Call 'kernel32::CloseHandle(p $PipeRead)'
  ; Only now: an event lives while a handle to it is open.
  System::Call 'kernel32::CloseHandle(p $Event)'
  System::Call 'kernel32::CloseHandle(p $Job)'
  Call DescribeOutcome
FunctionEnd

; Exit code 5 and no line: is another download of this cache running? Only
; an open that asks for access takes part in the sharing check, so the lock
; file is opened for reading (GENERIC_READ, no sharing): 32 while another
; instance holds it. An open with access 0 succeeds even then. $R0: 1 when
; another instance holds it.
Function AnotherInstanceRuns
  StrCpy $R0 0
  ; 0x80000000 GENERIC_READ, share 0, 3 OPEN_EXISTING; ?e pushes GetLastError.
  System::Call 'kernel32::CreateFileW(w "$Cache\download.lock", i 0x80000000, i 0, p 0, i 3, i 0, p 0) p .r1 ?e'
  Pop $2
  ${If} $1 P<> -1
    System::Call 'kernel32::CloseHandle(p r1)'
  ${ElseIf} $2 == 32
    StrCpy $R0 1
  ${EndIf}
FunctionEnd

; The silent install's download: one loop on the section's thread, which
; polls the pipe and waits on the process in turn (NSIS gives a section no
; timer). It ends when the process ends, whoever else holds the pipe.
Function SilentDownload
  StrCpy $R0 '"$Exe" --validate-install-dir "$INSTDIR"'
  Call RunSideMode
  ${If} $R0 != 0
    StrCpy $ExitCode 5
    StrCpy $Outcome "The installation folder $INSTDIR cannot be used: choose one inside Program Files."
    Return
  ${EndIf}
  Call CreateCancelEvent
  ${If} $Event == 0
    StrCpy $ExitCode 1
    StrCpy $Outcome "The installer could not create its cancel event."
    Return
  ${EndIf}
  StrCpy $Phase ""
  StrCpy $Done 0
  StrCpy $CancelledAt ""
  StrCpy $Terminated 0
  Call StartDownloader
  ${If} $0 == 0
    StrCpy $ExitCode 1
    StrCpy $Outcome "The installer could not start the download."
    System::Call 'kernel32::CloseHandle(p $Event)'
    Return
  ${EndIf}
  SetDetailsPrint textonly
  System::Alloc 513
  Pop $Buffer

  ; The pipe never blocks a read that PeekNamedPipe has sized, and 50 ms
  ; keeps up with the downloader's four lines a second.
  ${Do}
    System::Call 'kernel32::WaitForSingleObject(p $Process, i ${POLL_MS}) i .r9'
    ${Do}
      Call ReadPipe
    ${LoopWhile} $1 > 0
    ${If} $9 != 258   ; not WAIT_TIMEOUT: it has exited, and its lines are read
      ${Break}
    ${EndIf}
    ${If} $CancelAfter != ""
    ${AndIf} $CancelledAt == ""
    ${AndIf} $Done P>= $CancelAfter
      System::Call 'kernel32::SetEvent(p $Event)'
      System::Call 'kernel32::GetTickCount64() l .r0'
      StrCpy $CancelledAt $0
      StrCpy $R9 "cancel: the event is signalled"
      Call WriteLog
    ${EndIf}
    ${If} $CancelledAt != ""
      System::Call 'kernel32::GetTickCount64() l .r0'
      IntPtrOp $0 $0 - $CancelledAt
      ${If} $0 P> ${CANCEL_GRACE_MS}
      ${AndIf} $Terminated == 0
        System::Call 'kernel32::TerminateProcess(p $Process, i 1223)'
        StrCpy $Terminated 1
      ${EndIf}
    ${EndIf}
  ${Loop}
  SetDetailsPrint both
  Call CloseDownload
FunctionEnd

; Removes the folder the downloader was unpacked to. A program whose
; process handle is signalled may still hold its image a moment longer
; (under Wine the Linux process outlives the Windows-level exit by 1.4 to
; 1.8 s), and RMDir fails silently: try again, for 10 s at most.
Function RemoveSetup
  SetOutPath $TEMP   ; out of the folder, which can then go (SetOutPath creates what it names)
  StrCpy $R1 0
  ${Do}
    RMDir /r "${SETUP_DIR}"
    ${IfNot} ${FileExists} "${SETUP_DIR}\*.*"
    ${OrIf} $R1 >= 50
      ${Break}
    ${EndIf}
    IntOp $R1 $R1 + 1
    Sleep 200
  ${Loop}
FunctionEnd

Var Ended
; Once, at the end of either kind of run: the setup folder goes, the
; outcome is logged and becomes the exit code.
Function EndInstaller
  ${If} $Ended == 1
    Return
  ${EndIf}
  StrCpy $Ended 1
  Call RemoveSetup
  StrCpy $R9 "outcome: $ExitCode $Outcome"
  Call WriteLog
  SetErrorLevel $ExitCode
FunctionEnd

; --- the installation -----------------------------------------------------

Section "Quellmark"
  ${If} ${Silent}
    Call SilentDownload
    ${If} $ExitCode != 0
      DetailPrint $Outcome
      MessageBox MB_ICONSTOP $Outcome /SD IDOK
      Call EndInstaller
      Return
    ${EndIf}
  ${EndIf}
  ; Installing is unpacking payload.7z where it lies in the cache, with an
  ; extractor shipped beside the downloader in the protected folder (it
  ; runs elevated, on a file only administrators can change). This example
  ; ships none: Debian's NSIS has no 7-Zip plugin and Debian no Windows
  ; extractor, so it installs the verified archive itself, as payload.7z in
  ; the installation folder. Then it removes the cache, payload.7z with it.
  DetailPrint "Installing the verified archive payload.7z into $INSTDIR (this example does not unpack it)."
  CreateDirectory $INSTDIR
  ClearErrors
  CopyFiles /SILENT "$Cache\payload.7z" "$INSTDIR"
  ${If} ${Errors}
    StrCpy $ExitCode 1
    StrCpy $Outcome "The downloaded file could not be copied to $INSTDIR."
  ${EndIf}
  StrCpy $R0 '"$Exe" --cleanup "$Cache"'
  Call RunSideMode
  ${If} $R0 != 0
    StrCpy $Outcome "$Outcome The download cache could not be removed (exit code $R0)."
  ${EndIf}
  DetailPrint $Outcome
  ${If} ${Silent}
    Call EndInstaller
  ${EndIf}
SectionEnd
