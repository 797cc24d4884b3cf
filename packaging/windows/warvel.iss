; The Windows installer of the Warvel client (Inno Setup 6.3 or later),
; built on the Windows release machine (README, "Windows release"):
;
;   iscc /DAppVersion=6.5.1 /DStageDir=C:\src\warvel\build-win\bin packaging\windows\warvel.iss
;
; StageDir is the release build's bin folder after windeployqt: warvel.exe
; with its DLLs and Qt plugins, and the resources beside it (warvel.ico,
; assets\, certs\server.crt), the layout the program expects. The result is
; Output\Warvel_Setup_{version}.exe, the name the updater downloads.
;
; The updater starts it with /SILENT /CLOSEAPPLICATIONS /NORESTART and quits;
; CloseApplications closes a client still running (a second one, or one slow
; to quit) through the Restart Manager, and the client starts again at the end.

#ifndef AppVersion
  #error Give the release number: iscc /DAppVersion=X.Y.Z
#endif
#ifndef StageDir
  #define StageDir "..\..\build-win\bin"
#endif

[Setup]
AppId={{A74212A5-64A0-4EE9-9D94-EAEFB247646F}
AppName=Warvel
AppVersion={#AppVersion}
AppVerName=Warvel {#AppVersion}
AppPublisher=Warvel
; The signed file version the updater compares with the announced version.
VersionInfoVersion={#AppVersion}
VersionInfoProductVersion={#AppVersion}
VersionInfoDescription=Instalador do Warvel
OutputDir=Output
OutputBaseFilename=Warvel_Setup_{#AppVersion}
SetupIconFile={#StageDir}\warvel.ico
UninstallDisplayIcon={app}\warvel.exe
; Per-user install (%LOCALAPPDATA%\Programs\Warvel): updates need no UAC prompt.
PrivilegesRequired=lowest
DefaultDirName={autopf}\Warvel
DisableProgramGroupPage=yes
DisableDirPage=auto
ArchitecturesAllowed=x64compatible
ArchitecturesInstallIn64BitMode=x64compatible
CloseApplications=force
RestartApplications=no
RestartIfNeededByRun=no
Compression=lzma2
SolidCompression=yes
WizardStyle=modern
ShowLanguageDialog=no
; Signing: iscc /DSign "/Swarvelsign=signtool sign /fd sha256 /tr TIMESTAMP_URL /td sha256 /sha1 THUMBPRINT $f"
#ifdef Sign
SignTool=warvelsign
SignedUninstaller=yes
#endif

[Languages]
Name: "brazilianportuguese"; MessagesFile: "compiler:Languages\BrazilianPortuguese.isl"

[Tasks]
Name: "desktopicon"; Description: "{cm:CreateDesktopIcon}"; GroupDescription: "{cm:AdditionalIcons}"

[Files]
; The program and its resources side by side, relative paths kept.
Source: "{#StageDir}\*"; DestDir: "{app}"; Excludes: "*.pdb,*.a,*.lib,*.exp,*.ilk"; \
  Flags: ignoreversion recursesubdirs createallsubdirs

[Icons]
Name: "{autoprograms}\Warvel"; Filename: "{app}\warvel.exe"; IconFilename: "{app}\warvel.ico"
Name: "{autodesktop}\Warvel"; Filename: "{app}\warvel.exe"; IconFilename: "{app}\warvel.ico"; Tasks: desktopicon

[Run]
; Also after a silent update, so the client comes back by itself.
Filename: "{app}\warvel.exe"; Description: "{cm:LaunchProgram,Warvel}"; Flags: nowait postinstall
