; Lofthaven Bridge for Windows: installs for the signed-in user only, so it
; needs no administrator rights, like the auto-start entry it can add.
; Built by the windows build's "installer" target, which defines VERSION,
; FILE_VERSION, BRIDGE_EXE, MENUBAR_EXE, OUTFILE and PUBLISHER.
;
; The Start-menu entry and the start at sign-in run the notification-area
; program (lofthaven_menubar.exe); the console bridge.exe has an entry of its own.
;
; Silent installation, for administrators and tests:
;   LofthavenBridge-<version>-setup.exe /S [/AUTOSTART] [/D=<folder>]
; /AUTOSTART ticks "Start Lofthaven Bridge when I sign in"; /D, if given,
; must come last. Silent removal: "<folder>\uninstall.exe" /S

; 64-bit like bridge.exe, which runs nowhere else.
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include Sections.nsh

!define PRODUCT "Lofthaven Bridge"
; The Run value's name, as bridge.exe --setup-startup and the menu's
; "Start when I sign in" write it, and the name of the Uninstall key and of
; the default folder.
!define KEY_NAME "LofthavenBridge"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${KEY_NAME}"
!define MENU_FOLDER "$SMPROGRAMS\${PRODUCT}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; The folder's own name has no space, but the profile above it (and a folder
; the user picks) may: bridge.exe --setup-startup writes its path unquoted
; all the same.
InstallDir "$LOCALAPPDATA\Programs\${KEY_NAME}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${FILE_VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; A running program cannot be replaced or deleted. Stop before changing
; anything, rather than leave a half-updated or half-removed installation.
; Windows refuses to open a running program's file for writing, which
; changes nothing, so both are tried before either is touched.
!macro StopIfProgramRuns FILE
  ${If} ${FileExists} "$INSTDIR\${FILE}"
    ClearErrors
    FileOpen $R0 "$INSTDIR\${FILE}" a
    ${If} ${Errors}
      MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} is running. Quit it (Quit in the menu of its icon next to the clock, or Ctrl+C in its console window), then try again." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    FileClose $R0
  ${EndIf}
!macroend
!macro StopIfRunning
  !insertmacro StopIfProgramRuns "lofthaven_menubar.exe"
  !insertmacro StopIfProgramRuns "bridge.exe"
!macroend

Section "${PRODUCT}" SecBridge
  SectionIn RO
  !insertmacro StopIfRunning
  SetOutPath "$INSTDIR"
  File "/oname=bridge.exe" "${BRIDGE_EXE}"
  File "/oname=lofthaven_menubar.exe" "${MENUBAR_EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "${MENU_FOLDER}"
  CreateShortcut "${MENU_FOLDER}\${PRODUCT}.lnk" "$INSTDIR\lofthaven_menubar.exe"
  CreateShortcut "${MENU_FOLDER}\${PRODUCT} (console).lnk" "$INSTDIR\bridge.exe"
  CreateShortcut "${MENU_FOLDER}\Uninstall ${PRODUCT}.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\lofthaven_menubar.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section /o "Start ${PRODUCT} when I sign in" SecAutostart
  ; The same value the menu's "Start when I sign in" writes: the
  ; notification-area program's full path, quoted.
  WriteRegStr HKCU "${RUN_KEY}" "${KEY_NAME}" '"$INSTDIR\lofthaven_menubar.exe"'

SectionEnd

Function .onInit
  SetShellVarContext current
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/AUTOSTART" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecAutostart}
  ${EndIf}
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Uninstall"
  !insertmacro StopIfRunning

  ; Only a Run value that starts a program of this copy, quoted or not: one
  ; naming another copy was set up by someone else and still works.
  ReadRegStr $0 HKCU "${RUN_KEY}" "${KEY_NAME}"
  ${If} $0 == "$INSTDIR\bridge.exe"
  ${OrIf} $0 == '"$INSTDIR\bridge.exe"'
  ${OrIf} $0 == "$INSTDIR\lofthaven_menubar.exe"
  ${OrIf} $0 == '"$INSTDIR\lofthaven_menubar.exe"'
    DeleteRegValue HKCU "${RUN_KEY}" "${KEY_NAME}"
  ${EndIf}

  Delete "$INSTDIR\bridge.exe"
  Delete "$INSTDIR\lofthaven_menubar.exe"
  Delete "${MENU_FOLDER}\${PRODUCT}.lnk"
  Delete "${MENU_FOLDER}\${PRODUCT} (console).lnk"
  Delete "${MENU_FOLDER}\Uninstall ${PRODUCT}.lnk"
  RMDir "${MENU_FOLDER}"

  ; Our files only, and the folder only if nothing else was put in it.
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
