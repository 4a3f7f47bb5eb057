# Results must be the same bits on every machine and under any compiler flags. GCC and Clang may
# otherwise fuse a*b+c into one fused multiply-add wherever the target has one (aarch64 always,
# x86 with -march=native or inside a target("fma")/AVX-512 kernel); a fused operation rounds once
# instead of twice, so the same source gives other floats on other builds. The project therefore
# compiles every translation unit with -ffp-contract=off, and nerit_check_float_contraction()
# refuses to configure a tree where some target or source could escape it.

# Options that turn contraction (back) on or let the compiler reorder float arithmetic.
set(_NERIT_FP_FORBIDDEN_OPTION "-ffp-contract=(fast|on)|-ffast-math|-Ofast|-funsafe-math-optimizations|-fassociative-math")
# The same from inside a source file.
set(_NERIT_FP_FORBIDDEN_SOURCE
    "^[ \t]*#[ \t]*pragma[ \t]+(STDC[ \t]+FP_CONTRACT|clang[ \t]+fp|GCC[ \t]+optimize)|(__attribute__|gnu::).*optimize[ \t]*\\(")

function(_nerit_fp_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _nerit_fp_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Fails the configuration when a target that compiles sources
#  - lacks -ffp-contract=off in its compile options, or has a later -ffp-contract that undoes it,
#  - or it, a source of it, or a library it uses carries an option that re-enables contraction,
#  - or a source of it asks for contraction or other optimisation settings by pragma/attribute.
# Only GCC and Clang contract by default; other compilers are not checked.
function(nerit_check_float_contraction)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    return()
  endif()
  _nerit_fp_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(problems "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(iopts ${t} INTERFACE_COMPILE_OPTIONS)
    if(iopts AND "${iopts}" MATCHES "${_NERIT_FP_FORBIDDEN_OPTION}")
      string(APPEND problems "\n  ${t}: interface option ${CMAKE_MATCH_0}")
    endif()
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(opts ${t} COMPILE_OPTIONS)
    if(NOT opts)
      set(opts "")
    endif()
    # The last -ffp-contract on the command line wins; target options precede source options.
    set(last "")
    foreach(o ${opts})
      if(o MATCHES "-ffp-contract=([a-z]+)")
        set(last ${CMAKE_MATCH_1})
      endif()
    endforeach()
    if(last STREQUAL "")
      string(APPEND problems "\n  ${t}: compiled without -ffp-contract=off")
    elseif(NOT last STREQUAL "off")
      string(APPEND problems "\n  ${t}: its last -ffp-contract is ${last}")
    endif()
    if("${opts}" MATCHES "${_NERIT_FP_FORBIDDEN_OPTION}")
      string(APPEND problems "\n  ${t}: option ${CMAKE_MATCH_0}")
    endif()
    get_target_property(source_dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    foreach(s ${sources})
      if(s MATCHES "^\\$<")
        continue()
      endif()
      get_source_file_property(sopts ${s} TARGET_DIRECTORY ${t} COMPILE_OPTIONS)
      get_source_file_property(sflags ${s} TARGET_DIRECTORY ${t} COMPILE_FLAGS)
      foreach(v sopts sflags)
        if(${v} AND "${${v}}" MATCHES "${_NERIT_FP_FORBIDDEN_OPTION}")
          string(APPEND problems "\n  ${t}: ${s}: option ${CMAKE_MATCH_0}")
        endif()
      endforeach()
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE path)
      if(EXISTS ${path})
        file(STRINGS ${path} hits REGEX "${_NERIT_FP_FORBIDDEN_SOURCE}")
        foreach(h ${hits})
          string(STRIP "${h}" h)
          string(APPEND problems "\n  ${path}: ${h}")
        endforeach()
      endif()
    endforeach()
  endforeach()
  if(problems)
    message(FATAL_ERROR "Float contraction could change results on some builds:${problems}")
  endif()
endfunction()
