# Cross build for 64-bit Windows with mingw-w64 (Debian's g++-mingw-w64-x86-64-posix), with the
# cross-built programs run under Wine. Used for the Qt-free platform layer and its tests:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DVT_PLATFORM_ONLY=ON
# The plug-in itself is built with MSVC on Windows; mingw is only the test toolchain here.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VT_MINGW_TRIPLET x86_64-w64-mingw32)
# The "posix" variants use the winpthreads thread model, which std::thread needs with GCC 12.
set(CMAKE_C_COMPILER ${VT_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VT_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VT_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VT_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained executables: no mingw runtime DLLs to place beside them for Wine or Windows.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# CTest runs every cross-built test through this. wine64 itself rather than the /usr/bin/wine
# wrapper, which complains about a missing 32-bit Wine on every start.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
	if(EXISTS /usr/lib/wine/wine64)
		set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
	else()
		set(CMAKE_CROSSCOMPILING_EMULATOR wine64)
	endif()
endif()
