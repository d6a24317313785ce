# The Dynamic Loader's parsers: ELF images into the checks, section walks and relocation of a
# module (seeded with the loader's module fixtures behind the kernel's build checksum), and
# patches into the patch applier (seeded with a patch of the image builder's generator).
set(loader_sources ${CMAKE_SOURCE_DIR}/kernel_services/loader/elf_image.cpp
    ${CMAKE_SOURCE_DIR}/kernel_services/loader/relocation.cpp
    ${CMAKE_SOURCE_DIR}/kernel_services/loader/patch.cpp)
set(loader_firmware_objs)
foreach(src ${loader_sources})
  fuzz_object(loader_firmware_objs ${src} FIRMWARE)
endforeach()

set(loader_module_dir ${CMAKE_BINARY_DIR}/tests/machine/loader)
set(loader_checksum_header
    ${CMAKE_BINARY_DIR}/kernel_services/startup/generated/kernel_services/startup/build_checksum.h)
set(loader_seeds_elf ${CMAKE_CURRENT_BINARY_DIR}/seeds_loader_elf)
set(loader_seeds_patch ${CMAKE_CURRENT_BINARY_DIR}/seeds_loader_patch)
set(loader_seed_script [=[
import os, re, subprocess, sys
header, module, short, elf_dir, patch_dir, make_patch, python = sys.argv[1:8]
value = int(re.search(r"0x([0-9a-fA-F]+)", open(header).read()).group(1), 16)
os.makedirs(elf_dir, exist_ok=True)
os.makedirs(patch_dir, exist_ok=True)
for name, path in (("module", module), ("short", short)):
    open(os.path.join(elf_dir, name + ".seed"), "wb").write(value.to_bytes(4, "little") + open(path, "rb").read())
a, b = os.path.join(patch_dir, "a.bin"), os.path.join(patch_dir, "b.bin")
open(a, "wb").write(bytes(range(200)))
open(b, "wb").write(bytes(range(50)) + b"changed" + bytes(range(60, 230)))
subprocess.check_call([python, make_patch, a, b, os.path.join(patch_dir, "p.bin")])
open(os.path.join(patch_dir, "patch.seed"), "wb").write(bytes([0]) + open(os.path.join(patch_dir, "p.bin"), "rb").read())
for f in (a, b, os.path.join(patch_dir, "p.bin")):
    os.remove(f)
]=])
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/loader_seeds.py "${loader_seed_script}")
add_custom_command(OUTPUT ${loader_seeds_elf}/module.seed ${loader_seeds_patch}/patch.seed
  COMMAND ${SYSTEM_PYTHON3} ${CMAKE_CURRENT_BINARY_DIR}/loader_seeds.py
          ${loader_checksum_header} ${loader_module_dir}/loader_module.elf
          ${loader_module_dir}/loader_module_short.elf ${loader_seeds_elf} ${loader_seeds_patch}
          ${CMAKE_SOURCE_DIR}/tests/machine/loader/make_patch.py ${SYSTEM_PYTHON3}
  DEPENDS loader_module loader_module_short ${CMAKE_SOURCE_DIR}/tests/machine/loader/make_patch.py
  COMMENT "fuzz: loader seeds" VERBATIM)

foreach(kind elf patch)
  set(objs)
  set(obj ${CMAKE_CURRENT_BINARY_DIR}/obj/host_fuzz_loader_${kind}.o)
  set(define)
  if(kind STREQUAL "patch")
    set(define -DLOADER_FUZZ_PATCH=1)
  endif()
  add_custom_command(OUTPUT ${obj}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/obj
    COMMAND ${FUZZ_CLANGXX} ${FUZZ_FLAGS} ${define} -MD -MF ${obj}.d
            -c ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_loader.cpp -o ${obj}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_loader.cpp DEPFILE ${obj}.d
    COMMENT "fuzz: compiling fuzz_loader (${kind})" VERBATIM)
  set(exe ${CMAKE_CURRENT_BINARY_DIR}/fuzz_loader_${kind})
  add_custom_command(OUTPUT ${exe}
    COMMAND ${FUZZ_CLANGXX} ${FUZZ_FLAGS} ${obj} ${loader_firmware_objs} -L${FUZZ_GCC_LIBDIR}
            -o ${exe}
    DEPENDS ${obj} ${loader_firmware_objs}
    COMMENT "fuzz: linking fuzz_loader_${kind}" VERBATIM)
  add_custom_target(fuzz_loader_${kind}_target ALL
    DEPENDS ${exe} ${loader_seeds_elf}/module.seed ${loader_seeds_patch}/patch.seed)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus_loader_${kind})
  add_test(NAME fuzz.loader_${kind}
    COMMAND sh -c "mkdir -p \"$1\" && exec \"$2\" -max_total_time=${FUZZ_TIME} -timeout=10 -rss_limit_mb=2048 -artifact_prefix=\"$1\"/../findings_loader_${kind}- \"$1\" \"$3\""
            fuzz ${corpus} ${exe} ${loader_seeds_${kind}})
  set_tests_properties(fuzz.loader_${kind} PROPERTIES LABELS fuzz TIMEOUT 180)
endforeach()
