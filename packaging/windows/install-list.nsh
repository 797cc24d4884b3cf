; The install list: install-files.txt in the installation folder names every
; file the installed version put there, one path relative to the folder a
; line. An upgrade removes what the previous list names and this version
; does not install (IsCurrentFile, made by scripts/windows/installer.sh);
; the uninstaller removes everything listed. A line that could name a file
; outside the folder (absolute, a drive, "..") is skipped: the list is a file
; any program of the user can change.

!macro WARVEL_LIST_FUNCTIONS UN
; $R0: a line as read; trailing CR and LF removed in place.
Function ${UN}TrimLine
  Push $2
  ${Do}
    StrCpy $2 $R0 1 -1
    ${If} $2 == "$\r"
    ${OrIf} $2 == "$\n"
      StrCpy $R0 $R0 -1
    ${Else}
      ${ExitDo}
    ${EndIf}
  ${Loop}
  Pop $2
FunctionEnd

; $R1 = 1 when the path $R0 stays inside the folder.
Function ${UN}SafeListedPath
  Push $2
  Push $3
  StrCpy $R1 0
  StrCpy $2 $R0 1
  ${If} $R0 == ""
  ${OrIf} $2 == "\"
  ${OrIf} $2 == "/"
    Goto done
  ${EndIf}
  StrCpy $3 0
  ${Do}
    StrCpy $2 $R0 1 $3
    ${If} $2 == ""
      ${ExitDo}
    ${EndIf}
    ${If} $2 == ":"
      Goto done
    ${EndIf}
    StrCpy $2 $R0 2 $3
    ${If} $2 == ".."
      Goto done
    ${EndIf}
    IntOp $3 $3 + 1
  ${Loop}
  StrCpy $R1 1
  done:
  Pop $3
  Pop $2
FunctionEnd

; Deletes $INSTDIR\$R0, then each folder above it that it leaves empty.
Function ${UN}RemoveFileAndEmptyParents
  Push $2
  Push $3
  Push $4
  Delete "$INSTDIR\$R0"
  StrCpy $2 $R0
  ${Do}
    StrLen $3 $2
    ${Do}
      IntOp $3 $3 - 1
      ${If} $3 < 0
        ${ExitDo}
      ${EndIf}
      StrCpy $4 $2 1 $3
      ${If} $4 == "\"
        ${ExitDo}
      ${EndIf}
    ${Loop}
    ${If} $3 <= 0
      ${ExitDo}
    ${EndIf}
    StrCpy $2 $2 $3
    RMDir "$INSTDIR\$2"
  ${Loop}
  Pop $4
  Pop $3
  Pop $2
FunctionEnd

; Goes through the list file $R2: removes each safe line's file, unless
; $R3 = 1 and this version installs it too.
Function ${UN}RemoveListedIn
  Push $5
  ClearErrors
  FileOpen $5 "$R2" r
  ${IfNot} ${Errors}
    ${Do}
      ClearErrors
      FileRead $5 $R0
      ${If} ${Errors}
        ${ExitDo}
      ${EndIf}
      Call ${UN}TrimLine
      Call ${UN}SafeListedPath
      ${If} $R1 = 1
        StrCpy $R1 0
        !if "${UN}" == ""
          ${If} $R3 = 1
            Call IsCurrentFile
          ${EndIf}
        !endif
        ${If} $R1 != 1
          Call ${UN}RemoveFileAndEmptyParents
        ${EndIf}
      ${EndIf}
    ${Loop}
    FileClose $5
  ${EndIf}
  Pop $5
FunctionEnd
!macroend

!insertmacro WARVEL_LIST_FUNCTIONS ""
!insertmacro WARVEL_LIST_FUNCTIONS "un."

; After the files are in place: what only the previous version had goes.
Function RemovePreviousOnly
  ${If} ${FileExists} "$PLUGINSDIR\previous-files.txt"
    StrCpy $R2 "$PLUGINSDIR\previous-files.txt"
    StrCpy $R3 1
    Call RemoveListedIn
  ${EndIf}
FunctionEnd

Function un.RemoveListed
  StrCpy $R2 "$INSTDIR\install-files.txt"
  StrCpy $R3 0
  Call un.RemoveListedIn
FunctionEnd
