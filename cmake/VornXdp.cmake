# What the AF_XDP module needs to build: libxdp and libbpf (pkg-config), clang for the BPF target and
# bpftool for the skeleton that embeds the program. Sets VORN_XDP_FOUND; when found, the imported
# targets PkgConfig::VORN_LIBXDP and PkgConfig::VORN_LIBBPF and the programs VORN_BPF_CLANG and
# VORN_BPFTOOL.
find_package(PkgConfig QUIET)
set(VORN_XDP_FOUND OFF)
if(PkgConfig_FOUND)
    pkg_check_modules(VORN_LIBXDP QUIET IMPORTED_TARGET libxdp)
    pkg_check_modules(VORN_LIBBPF QUIET IMPORTED_TARGET libbpf)
endif()
find_program(VORN_BPF_CLANG NAMES clang clang-14)
find_program(VORN_BPFTOOL bpftool PATHS /usr/sbin /sbin)
if(VORN_LIBXDP_FOUND AND VORN_LIBBPF_FOUND AND VORN_BPF_CLANG AND VORN_BPFTOOL)
    set(VORN_XDP_FOUND ON)
endif()
