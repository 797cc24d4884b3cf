# Links with LLVM's lld when it is installed: a test program with its line
# tables links in a quarter of the CPU that GNU ld takes. lld resolves static
# libraries in any order, so scripts/install-deps.sh installs it on every
# machine that builds the project. WVL_LLD=OFF keeps the toolchain's linker.
option(WVL_LLD "Link with lld when it is installed" ON)
if(WVL_LLD AND NOT WIN32)
  find_program(WVL_LLD_PROGRAM ld.lld)
  if(WVL_LLD_PROGRAM)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
