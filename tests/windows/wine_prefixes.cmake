# The Wine prefixes the Windows build's tests run in, each created afresh by
# a fixture of tests/windows: the plain one ("wineprefix"), with no Bluetooth
# runtime at all, and one where the stand-in runtime (tools/winrt_phone) is
# registered ("phoneprefix"). Included by every folder whose tests use them.
# Mono and Gecko are never needed: skipping them keeps the prefixes quick.
set(prefix ${PROJECT_BINARY_DIR}/tests/windows/wineprefix)
set(wine_env WINEPREFIX=${prefix} WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree=;mshtml=")
set(phone_prefix ${PROJECT_BINARY_DIR}/tests/windows/phoneprefix)
set(phone_env WINEPREFIX=${phone_prefix} WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree=;mshtml=")
