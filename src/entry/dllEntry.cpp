// The Windows loader's entry point. The library keeps no per-thread state, so
// it asks not to be told about threads starting and ending; nothing else
// happens on attach or detach.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}
