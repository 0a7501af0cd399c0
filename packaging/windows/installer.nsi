; Lofthaven Bridge for Windows: installs for the signed-in user only, so it
; needs no administrator rights, like the auto-start entry it can add.
; Built by the windows build's "installer" target, which defines VERSION,
; FILE_VERSION, BRIDGE_EXE, OUTFILE and PUBLISHER.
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
; The Run value's name, as bridge.exe --setup-startup writes it, and the
; name of the Uninstall key and of the default folder.
!define KEY_NAME "LofthavenBridge"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${KEY_NAME}"
!define MENU_FOLDER "$SMPROGRAMS\${PRODUCT}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; The folder's own name has no space, but the profile above it (and a folder
; the user picks) may: the Run value holds the path unquoted all the same, as
; bridge.exe --setup-startup writes it.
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

; A running bridge.exe cannot be replaced or deleted. Stop before changing
; anything, rather than leave a half-updated or half-removed installation.
!macro StopIfRunning
  Delete "$INSTDIR\bridge.exe"
  ${If} ${FileExists} "$INSTDIR\bridge.exe"
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} is running. Quit it (Ctrl+C in its window), then try again." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
!macroend

Section "${PRODUCT}" SecBridge
  SectionIn RO
  !insertmacro StopIfRunning
  SetOutPath "$INSTDIR"
  File "/oname=bridge.exe" "${BRIDGE_EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "${MENU_FOLDER}"
  CreateShortcut "${MENU_FOLDER}\${PRODUCT}.lnk" "$INSTDIR\bridge.exe"
  CreateShortcut "${MENU_FOLDER}\Uninstall ${PRODUCT}.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\bridge.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section /o "Start ${PRODUCT} when I sign in" SecAutostart
  ; The same value bridge.exe --setup-startup writes: the full path, unquoted.
  WriteRegStr HKCU "${RUN_KEY}" "${KEY_NAME}" "$INSTDIR\bridge.exe"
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

  ; Only a Run value that starts this copy: one naming another copy of the
  ; bridge was set up by someone else and still works.
  ReadRegStr $0 HKCU "${RUN_KEY}" "${KEY_NAME}"
  ${If} $0 == "$INSTDIR\bridge.exe"
    DeleteRegValue HKCU "${RUN_KEY}" "${KEY_NAME}"
  ${EndIf}

  Delete "${MENU_FOLDER}\${PRODUCT}.lnk"
  Delete "${MENU_FOLDER}\Uninstall ${PRODUCT}.lnk"
  RMDir "${MENU_FOLDER}"

  ; Our files only (bridge.exe went above), and the folder only if nothing
  ; else was put in it.
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
