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
;   /CLOSEAPPLICATIONS  a client still running (a second one, or one slow to
;                       quit) is asked to close, then ended, before files are replaced;
;   /NORESTART          never restart Windows (this installer never asks to).
; The client starts again at the end, silent or not, so an update brings it back.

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
!define MUI_FINISHPAGE_RUN "$INSTDIR\warvel.exe"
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

; Waits up to ten seconds for the running client to let go of warvel.exe (the
; updater's client quits right after starting this installer), then, with
; /CLOSEAPPLICATIONS, ends what still runs from the install folder.
Function CloseRunningClient
  ${IfNot} ${FileExists} "$INSTDIR\warvel.exe"
    Return
  ${EndIf}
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
  ${If} $CloseApplications == 1
    nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM warvel.exe'
    Pop $3
    Sleep 1000
  ${EndIf}
FunctionEnd

Section "Warvel" SecMain
  SectionIn RO
  Call CloseRunningClient
  SetOutPath "$INSTDIR"
  ; The program and its resources side by side, relative paths kept.
  File /r /x "*.a" /x "*.pdb" "${StageDir}\*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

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
  ${If} ${Silent}
    Exec '"$INSTDIR\warvel.exe"'
  ${EndIf}
FunctionEnd

; Removes the files it installed (the list is made from StageDir, see
; scripts/windows/installer.sh), never the whole folder, which a user may have
; chosen to share with other files. The user's data folder (%APPDATA%\Warvel:
; settings, log, history) stays.
Section "Uninstall"
  Delete "$SMPROGRAMS\Warvel.lnk"
  !include "${OutDir}\installed-files.nsh"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UninstallKey}"
SectionEnd
