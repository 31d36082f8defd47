# The hardening of release builds (Release and MinSizeRel), and their paths
# mapped out of what they compile, so that the same source gives the same
# binaries wherever it is built. Included before any target is defined; the
# sanitizer and fuzz presets (Debug, RelWithDebInfo) keep their own flags.
#
# POSIX: what Debian 12's dpkg-buildflags gives with hardening=+all: stack
# protector, fortified C library calls, control-flow protection on x86,
# format checks, a position-independent executable (a static one for the
# packages, see GORVALE_STATIC_PIE), and relocations made read-only after
# start-up, all resolved then.
# Windows: address randomisation and no-execute data (the linker's defaults,
# made explicit), the stack protector, whose canary code comes from the static
# libssp, and a zero link time stamp.
# The web page: the paths only.

# C++ only: the resource compiler of the Windows build takes none of these.
set(releaseCxx $<AND:$<CONFIG:Release,MinSizeRel>,$<COMPILE_LANGUAGE:CXX>>)
set(releaseLink $<CONFIG:Release,MinSizeRel>)
set(prefixMaps
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
  -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)

if(EMSCRIPTEN)
  # The web page's WebAssembly has no native stack, relocations or executable
  # of these kinds, and its libraries no stack protector; the browser's
  # sandbox stands in for them. Only the paths are mapped out.
  add_compile_options("$<${releaseCxx}:${prefixMaps}>")
  return()
endif()

if(WIN32)
  add_compile_options("$<${releaseCxx}:-fstack-protector-strong;${prefixMaps}>")
  add_link_options("$<${releaseLink}:-fstack-protector-strong;LINKER:--dynamicbase,--nxcompat,--no-insert-timestamp>")
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckPIESupported)
check_cxx_compiler_flag(-fcf-protection GORVALE_HAVE_CF_PROTECTION)
if(GORVALE_HAVE_CF_PROTECTION)
  set(cfProtection -fcf-protection)
endif()
add_compile_options("$<${releaseCxx}:-fstack-protector-strong;-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2;${cfProtection};-Wformat;-Werror=format-security;${prefixMaps}>")
add_link_options("$<${releaseLink}:LINKER:-z,relro,-z,now>")
# Debian's compilers make position-independent executables anyway; this makes
# release builds so with any.
check_pie_supported(LANGUAGES CXX)
get_property(multiConfig GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(multiConfig OR CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$")
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
