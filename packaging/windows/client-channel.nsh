; The running client's local channel, as the client names it
; (core/platform/instance_channel_windows.cpp): the pipe
; \\.\pipe\Warvel-{user}-{logon session}, open to this user alone. One
; request line, one answer line: "pid" gives the client's process id,
; "close" makes it close as its own menu does.
;
; CloseClientOfThisFolder: the client answering on this user's channel is
; closed when its program is $INSTDIR\warvel.exe; with $0 = 1 it is ended
; when it has not gone within ten seconds. A client of another folder, and
; every other program, is left alone. RunningAsSystem: $0 = 1 under the
; SYSTEM account. FolderWritable: $0 = 1 when a file can be made in $INSTDIR.

!macro WARVEL_CHANNEL_FUNCTIONS UN
; $R8: the request; gives the answer line in $R7 ("" without a client).
Function ${UN}AskClient
  Push $R6
  Push $R5
  Push $R4
  StrCpy $R7 ""
  System::Call 'advapi32::GetUserNameW(w .R5, *i ${NSIS_MAX_STRLEN}) i .R6'
  System::Call 'kernel32::GetCurrentProcessId() i .R6'
  System::Call 'kernel32::ProcessIdToSessionId(i R6, *i .R6)'
  StrCpy $R5 "\\.\pipe\Warvel-$R5-$R6"
  ; GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING. The client serves one
  ; request at a time: a busy pipe is waited for (two seconds) once.
  System::Call 'kernel32::CreateFileW(w R5, i 0xC0000000, i 0, p 0, i 3, i 0, p 0) p .R6'
  ${If} $R6 = -1
    System::Call 'kernel32::WaitNamedPipeW(w R5, i 2000) i .R6'
    System::Call 'kernel32::CreateFileW(w R5, i 0xC0000000, i 0, p 0, i 3, i 0, p 0) p .R6'
  ${EndIf}
  ${If} $R6 != -1
    FileWrite $R6 "$R8$\n"
    ; One read takes the whole answer line, which the client writes at once
    ; (FileRead, made for files, loses part of it on a pipe).
    System::Alloc 256
    Pop $R5
    System::Call 'kernel32::ReadFile(p R6, p R5, i 255, *i .R4, p 0) i .R4'
    System::Call '*$R5(&m256 .R7)'
    System::Free $R5
    FileClose $R6
    ${Do}
      StrCpy $R5 $R7 1 -1
      ${If} $R5 == "$\n"
      ${OrIf} $R5 == "$\r"
        StrCpy $R7 $R7 -1
      ${Else}
        ${ExitDo}
      ${EndIf}
    ${Loop}
  ${EndIf}
  Pop $R4
  Pop $R5
  Pop $R6
FunctionEnd

Function ${UN}CloseClientOfThisFolder
  Push $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R7
  Push $R8
  StrCpy $R0 $0
  StrCpy $R8 "pid"
  Call ${UN}AskClient
  ${If} $R7 != ""
    ; SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE;
    ; the handle keeps the process id from being reused while we wait.
    System::Call 'kernel32::OpenProcess(i 0x101001, i 0, i R7) p .R3'
    ${If} $R3 != 0
      StrCpy $R2 ""
      System::Call 'kernel32::QueryFullProcessImageNameW(p R3, i 0, w .R2, *i ${NSIS_MAX_STRLEN}) i .R1'
      ; StrCmp ignores case, as Windows' file names do.
      ${If} $R2 == "$INSTDIR\warvel.exe"
        DetailPrint "Fechando o Warvel em execução..."
        StrCpy $R8 "close"
        Call ${UN}AskClient
        System::Call 'kernel32::WaitForSingleObject(p R3, i 10000) i .R1'
        ${If} $R1 != 0
        ${AndIf} $R0 = 1
          DetailPrint "O Warvel não fechou; encerrando-o."
          System::Call 'kernel32::TerminateProcess(p R3, i 1)'
          System::Call 'kernel32::WaitForSingleObject(p R3, i 5000) i .R1'
        ${EndIf}
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p R3)'
    ${EndIf}
  ${EndIf}
  Pop $R8
  Pop $R7
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd
!macroend

!insertmacro WARVEL_CHANNEL_FUNCTIONS ""
!insertmacro WARVEL_CHANNEL_FUNCTIONS "un."

Function RunningAsSystem
  Push $1
  StrCpy $0 0
  StrCpy $1 0
  System::Call 'advapi32::ConvertStringSidToSidW(w "S-1-5-18", *p .r1) i .r0'
  ${If} $0 != 0
    System::Call 'advapi32::CheckTokenMembership(p 0, p r1, *i .r0) i'
    System::Call 'kernel32::LocalFree(p r1)'
  ${Else}
    StrCpy $0 0
  ${EndIf}
  Pop $1
FunctionEnd

Function FolderWritable
  Push $1
  StrCpy $0 0
  ClearErrors
  CreateDirectory "$INSTDIR"
  FileOpen $1 "$INSTDIR\.warvel-write-test" w
  ${IfNot} ${Errors}
    FileClose $1
    Delete "$INSTDIR\.warvel-write-test"
    StrCpy $0 1
  ${EndIf}
  ; A folder made only for the test goes again (RMDir keeps a full one).
  RMDir "$INSTDIR"
  Pop $1
FunctionEnd
