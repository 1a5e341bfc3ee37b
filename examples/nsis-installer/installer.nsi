; An NSIS installer that fetches the Quellmark payload with
; quellmark-download.exe, as docs/integration.md asks, using only what NSIS
; ships (its System plugin for the Win32 calls). Built by the Windows build:
;   makensis -DPROGRAM_DIR=DIR -DOUTFILE=FILE installer.nsi
; where DIR holds quellmark-download.exe and the quellmark-release.ini its
; build wrote; every release value is read from that file when it runs.
;
; Its command line, besides NSIS's /S (silent) and /D=DIR (install folder):
;   /LOG=FILE           append the downloader's lines and the outcome to FILE
;   /CANCELAFTER=BYTES  cancel, as a user would, once BYTES are on disk
; Exit code: 0 installed; else the downloader's (2 to 6; 5 also for a
; refused installation folder), or 1 for an end outside its contract and for
; the installer's own failures.

Unicode true
; The downloader is a 64-bit program only: so is the installer, which then
; also sees the real Program Files and System32 (no WOW64 redirection).
Target amd64-unicode
RequestExecutionLevel admin
Name "Quellmark"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Quellmark"
ShowInstDetails show

!include LogicLib.nsh
!include FileFunc.nsh
!include StrFunc.nsh
!include WordFunc.nsh
${StrLoc}

Page directory
Page instfiles

!define EVENT_PREFIX "Local\QuellmarkDownloadCancel-"
!define POLL_MS 50
; The guide bounds the time from the signal to the downloader's exit (about
; 15 s, "A cancel that takes long"); past this grace, twice that bound, it is
; terminated, which the guide says is safe (the next run resumes): only a
; downloader that broke its word is ever terminated.
!define CANCEL_GRACE_MS 30000
; A line longer than this is no progress line: it is dropped unread.
!define LINE_LIMIT 200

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
Var Code
Var Log
Var CancelAfter
Var CancelledAt  ; the tick of the cancel, "" before it
Var Terminated
Var ExitCode
Var Outcome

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
  StrCpy $R0 0
  StrLen $R8 $R6
  StrCpy $R1 $R6 1
  IntPtrOp $R5 $R6 + 0
  ${If} $R8 <= 18
  ${AndIf} $R1 != "-"
  ${AndIf} $R5 == $R6
    StrCpy $R0 1
  ${EndIf}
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
    StrCpy $Outcome "The download could not start (no code reported): another installer may be downloading the same file, or the cache folder is not usable."
  ${ElseIf} $ExitCode == 6
    StrCpy $Outcome "This installer is configured wrongly. Please report this to Quellmark support."
  ${Else}
    ; Also an exit code 0 without "complete", or a crash's 0xC0000005.
    StrCpy $Outcome "The downloader ended unexpectedly (exit code $ExitCode, last report: $Phase). Run the installer again; it resumes where it stopped."
    StrCpy $ExitCode 1
  ${EndIf}
FunctionEnd

; --- the installation -----------------------------------------------------

Section "Quellmark"
  ${GetParameters} $R0
  ${GetOptions} $R0 "/LOG=" $Log
  ${GetOptions} $R0 "/CANCELAFTER=" $CancelAfter
  ; $APPDATA is now the ProgramData known folder, as the downloader's.
  SetShellVarContext all
  ; The downloader runs with the installer's administrator rights: it lies
  ; where only administrators can write, never in $TEMP or $PLUGINSDIR (the
  ; user's own, which the same user's unelevated programs can change).
  SetOutPath "$PROGRAMFILES64\Quellmark Setup"
  File "${PROGRAM_DIR}\quellmark-download.exe"
  File "${PROGRAM_DIR}\quellmark-release.ini"
  StrCpy $Exe "$OUTDIR\quellmark-download.exe"
  StrCpy $Release "$OUTDIR\quellmark-release.ini"
  ReadINIStr $0 $Release QUELLMARK_RELEASE CACHE_DIR_IN_PROGRAMDATA
  StrCpy $Cache "$APPDATA\$0"
  ReadINIStr $R9 $Release QUELLMARK_RELEASE VERSION
  StrCpy $R9 "release $R9, cache $Cache"
  Call WriteLog

  StrCpy $R0 '"$Exe" --validate-install-dir "$INSTDIR"'
  Call RunSideMode
  ${If} $R0 != 0
    StrCpy $ExitCode 5
    StrCpy $Outcome "The installation folder $INSTDIR cannot be used: choose one inside Program Files."
    Goto done
  ${EndIf}

  Call CreateCancelEvent
  ${If} $Event == 0
    StrCpy $ExitCode 1
    StrCpy $Outcome "The installer could not create its cancel event."
    Goto done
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
    Goto done
  ${EndIf}
  SetDetailsPrint textonly
  System::Alloc 513
  Pop $Buffer

  ; One thread polls: the pipe never blocks a read that PeekNamedPipe has
  ; sized, and 50 ms keeps up with the downloader's four lines a second.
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
  SetDetailsPrint both
  Call DescribeOutcome

  ${If} $ExitCode == 0
    ; Installing is unpacking payload.7z where it lies; this example copies
    ; it, then removes the cache, which also deletes payload.7z.
    CreateDirectory $INSTDIR
    CopyFiles /SILENT "$Cache\payload.7z" "$INSTDIR"
    StrCpy $R0 '"$Exe" --cleanup "$Cache"'
    Call RunSideMode
    ${If} $R0 != 0
      StrCpy $Outcome "$Outcome The download cache could not be removed (exit code $R0)."
    ${EndIf}
  ${EndIf}

done:
  SetOutPath $TEMP   ; out of the folder, which can then go (SetOutPath creates what it names)
  ; A program whose process handle is signalled may still hold its image a
  ; moment longer (seen under Wine on a loaded machine: the folder stayed),
  ; and RMDir fails silently: try again, for 10 s at most.
  StrCpy $R1 0
  remove_setup:
    RMDir /r "$PROGRAMFILES64\Quellmark Setup"
    IfFileExists "$PROGRAMFILES64\Quellmark Setup\*.*" 0 setup_removed
    IntOp $R1 $R1 + 1
    IntCmp $R1 50 setup_removed 0 setup_removed
    Sleep 200
    Goto remove_setup
  setup_removed:
  StrCpy $R9 "outcome: $ExitCode $Outcome"
  Call WriteLog
  DetailPrint $Outcome
  ${If} $ExitCode != 0
    MessageBox MB_ICONSTOP $Outcome /SD IDOK
  ${EndIf}
  SetErrorLevel $ExitCode
SectionEnd
