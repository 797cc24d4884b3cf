; The Windows installer of the Warvel client, a 64-bit NSIS installer made by
; scripts/windows-release.sh with Debian's makensis:
;
;   makensis -DAppVersion=6.5.1 -DStageDir=build-windows-release/stage \
;            -DOutDir=build-windows-release packaging/windows/warvel.nsi
;
; StageDir is the installed layout of the client (cmake --install --component
; client): warvel.exe with its DLLs and Qt plugins, and the resources beside
; it. The result is Warvel_Setup_{version}.exe, the name the updater downloads
; (Warvel_Setup_{version}-TESTE.exe for a build with a throw-away release key).
;
; The updater starts it with /SILENT /CLOSEAPPLICATIONS /NORESTART and quits:
;   /SILENT             no wizard (NSIS's own /S does the same);
;   /CLOSEAPPLICATIONS  this user's client of this installation, still running,
;                       is asked to close over its local channel, then ended if it
;                       will not; no other program is touched;
;   /NORESTART          never restart Windows (this installer never asks to).
; The client starts again at the end, silent or not, so an update brings it
; back (not when the installer runs as SYSTEM, as software deployment does).
; A file that cannot be written aborts the install with exit code 2 and
; nothing registered; install-files.txt in the folder lists what was installed.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!ifndef AppVersion
  !error "Give the release number: makensis -DAppVersion=X.Y.Z"
!endif
!ifndef StageDir
  !error "Give the staged client: makensis -DStageDir=FOLDER"
!endif
!ifndef OutDir
  !define OutDir "."
!endif

; Signs the uninstaller that makensis writes, before it is packed in.
!ifdef SignUninstaller
  !uninstfinalize '${SignUninstaller} "%1"'
!endif

!define UninstallKey "Software\Microsoft\Windows\CurrentVersion\Uninstall\Warvel"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

; A file that cannot be written is never skipped: the install stops (in
; silent mode at once, with exit code 2) before the version is registered.
AllowSkipFiles off

Name "Warvel"
; A build that trusts a throw-away release key names its installer so
; (SetupSuffix "-TESTE", from scripts/windows/installer.sh): never published.
!ifndef SetupSuffix
  !define SetupSuffix ""
!endif
OutFile "${OutDir}\Warvel_Setup_${AppVersion}${SetupSuffix}.exe"
; Per user (%LOCALAPPDATA%\Programs\Warvel): updates need no UAC prompt.
InstallDir "$LOCALAPPDATA\Programs\Warvel"
InstallDirRegKey HKCU "${UninstallKey}" "InstallLocation"

; The signed file version the updater compares with the announced version.
VIProductVersion "${AppVersion}.0"
VIAddVersionKey /LANG=1046 "ProductName" "Warvel"
VIAddVersionKey /LANG=1046 "CompanyName" "Warvel"
VIAddVersionKey /LANG=1046 "FileDescription" "Instalador do Warvel"
VIAddVersionKey /LANG=1046 "FileVersion" "${AppVersion}"
VIAddVersionKey /LANG=1046 "ProductVersion" "${AppVersion}"
VIAddVersionKey /LANG=1046 "LegalCopyright" "Warvel"

!define MUI_ICON "${StageDir}\warvel.ico"
!define MUI_UNICON "${StageDir}\warvel.ico"
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION LaunchClient
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "PortugueseBR"

Var CloseApplications

Function .onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/SILENT" $1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/CLOSEAPPLICATIONS" $1
  ${IfNot} ${Errors}
    StrCpy $CloseApplications 1
  ${EndIf}
FunctionEnd

!include "${__FILEDIR__}\client-channel.nsh"
!include "${__FILEDIR__}\install-list.nsh"
!include "${OutDir}\current-files.nsh"

; The directory page keeps a folder this user cannot write to.
Function DirectoryLeave
  Call FolderWritable
  ${If} $0 != 1
    MessageBox MB_OK|MB_ICONSTOP "Não é possível gravar na pasta $INSTDIR. Escolha outra pasta."
    Abort
  ${EndIf}
FunctionEnd

; This user's client of this folder is asked to close (and with
; /CLOSEAPPLICATIONS ended if it will not), then the installer waits up to
; ten seconds for warvel.exe to be free (the updater's client quits right
; after starting this installer). A write that still fails aborts.
Function CloseRunningClient
  ${IfNot} ${FileExists} "$INSTDIR\warvel.exe"
    Return
  ${EndIf}
  StrCpy $0 $CloseApplications
  Call CloseClientOfThisFolder
  StrCpy $2 0
  ${Do}
    ClearErrors
    FileOpen $3 "$INSTDIR\warvel.exe" a
    ${IfNot} ${Errors}
      FileClose $3
      Return
    ${EndIf}
    ${If} $2 >= 20
      ${ExitDo}
    ${EndIf}
    Sleep 500
    IntOp $2 $2 + 1
  ${Loop}
FunctionEnd

Section "Warvel" SecMain
  SectionIn RO
  Call FolderWritable
  ; The directory page checked it already; a silent install (/D=) not.
  ${If} $0 != 1
    SetErrorLevel 2
    Abort "Não é possível gravar na pasta $INSTDIR."
  ${EndIf}
  Call CloseRunningClient
  SetOutPath "$INSTDIR"
  ; What the previous version installed, before this one's list replaces it.
  InitPluginsDir
  Delete "$PLUGINSDIR\previous-files.txt"
  CopyFiles /SILENT "$INSTDIR\install-files.txt" "$PLUGINSDIR\previous-files.txt"
  ; The program and its resources side by side, relative paths kept; the
  ; stage holds install-files.txt, this version's list.
  File /r /x "*.a" /x "*.pdb" "${StageDir}\*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  Call RemovePreviousOnly

  CreateShortcut "$SMPROGRAMS\Warvel.lnk" "$INSTDIR\warvel.exe" "" "$INSTDIR\warvel.ico"
  WriteRegStr HKCU "${UninstallKey}" "DisplayName" "Warvel"
  WriteRegStr HKCU "${UninstallKey}" "DisplayVersion" "${AppVersion}"
  WriteRegStr HKCU "${UninstallKey}" "Publisher" "Warvel"
  WriteRegStr HKCU "${UninstallKey}" "DisplayIcon" "$INSTDIR\warvel.exe"
  WriteRegStr HKCU "${UninstallKey}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UninstallKey}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UninstallKey}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UninstallKey}" "NoModify" 1
  WriteRegDWORD HKCU "${UninstallKey}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UninstallKey}" "EstimatedSize" $0
SectionEnd

; After a silent install (an update) the wizard's finish page is not shown:
; start the client here, so it comes back by itself.
Function .onInstSuccess
  Call RunningAsSystem
  ${If} ${Silent}
  ${AndIf} $0 != 1
    Exec '"$INSTDIR\warvel.exe"'
  ${EndIf}
FunctionEnd

; The finish page's "run" box: never the client as SYSTEM either.
Function LaunchClient
  Call RunningAsSystem
  ${If} $0 != 1
    Exec '"$INSTDIR\warvel.exe"'
  ${EndIf}
FunctionEnd

; Closes this installation's client, then removes every file of the list in
; the folder (install-files.txt, whichever version wrote it), the folders
; they leave empty and the folder itself when nothing else is in it. The
; user's data folder (%APPDATA%\Warvel: settings, log, history) stays.
Section "Uninstall"
  StrCpy $0 1
  Call un.CloseClientOfThisFolder
  Delete "$SMPROGRAMS\Warvel.lnk"
  Call un.RemoveListed
  Delete "$INSTDIR\install-files.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UninstallKey}"
SectionEnd
