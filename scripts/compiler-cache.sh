# Sourced by the build scripts: compiles through ccache when it is there, so
# that a later build on the same machine, in this tree or in another clone of
# it, compiles again only what changed. The cache is keyed by the sources and
# the flags, never by the clone's own path (CCACHE_BASEDIR, CCACHE_NOHASHDIR);
# a flag that names a path of the clone (a test's source directory, say) is
# part of the key, so what depends on it is compiled anew.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
fi
