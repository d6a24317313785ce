# libFuzzer targets for what the board and the host tools read from a board directory and a
# tool's command line: the boot pages (boot-info block and OTP page), the EEPROM images on the
# board's I2C models, the flash image's block-store mount through the tools' library, and the
# image builder's description.  Each runs a bounded number of inputs under ctest (label fuzz)
# and many more under the soak label; any finding fails the test.  The bounds are counts of
# inputs, not times, so a loaded machine runs the same inputs more slowly and never fewer.
set(FUZZ_BOARD_RUNS_SCALE 1 CACHE STRING "Multiplies the input counts of the board-file fuzzers")

get_property(probe_i2c_sources GLOBAL PROPERTY PROBE_I2C_SOURCES)
get_property(klfs2_sources GLOBAL PROPERTY KLFS2_SOURCES)
get_property(flash_sources GLOBAL PROPERTY FLASH_LIBRARY_SOURCES)
get_property(trfs_sources GLOBAL PROPERTY TRFS_SOURCES)

# The board's bus, its board-file opening and its control table, which the models of both parts
# below use.
set(board_objects)
foreach(src machine/bus/bus.cpp machine/bootrom/board_files.cpp machine/control/control_registry.cpp)
  fuzz_object(board_objects ${CMAKE_SOURCE_DIR}/${src})
endforeach()

# The board's I2C side (the models behind eeprom-tool's accessors) and the firmware's I2C code.
set(i2c_objects ${board_objects})
foreach(src ${probe_i2c_sources})
  fuzz_object(i2c_objects ${src} FIRMWARE)
endforeach()
foreach(src machine/devices/iic/i2c_devices.cpp machine/devices/iic/iic_controller.cpp
            machine/devices/eeprom24/eeprom24.cpp machine/devices/tmp421/tmp421.cpp
            tools/eeprom-tool/host_board.cpp)
  fuzz_object(i2c_objects ${CMAKE_SOURCE_DIR}/${src})
endforeach()

# The block store over the flash library on the board's flash part (with the TRFS layer that
# shares the tools' library).
set(klfs_objects ${board_objects})
foreach(src ${klfs2_sources} ${flash_sources} ${trfs_sources})
  fuzz_object(klfs_objects ${src} FIRMWARE)
endforeach()
file(GLOB norflash_sources ${CMAKE_SOURCE_DIR}/machine/devices/norflash/*.cpp)
foreach(src ${norflash_sources} ${CMAKE_SOURCE_DIR}/tools/trfs/trfs_klfs_device.cpp
            ${CMAKE_SOURCE_DIR}/tools/trfs/trfs_host_port.cpp
            ${CMAKE_SOURCE_DIR}/tools/trfs/trfs_host_fs.cpp)
  fuzz_object(klfs_objects ${src})
endforeach()

set(description_objects)
foreach(src tools/mkimage/description.cpp tools/mkimage/table.cpp)
  fuzz_object(description_objects ${CMAKE_SOURCE_DIR}/${src})
endforeach()

# The board support's reader of the boot pages is firmware without a host flavour: it is built
# as plain code, its few neighbours stood in for by the target.
set(boot_page_objects)
fuzz_object(boot_page_objects ${CMAKE_SOURCE_DIR}/bsp/board/board_info.cpp)

# Seeds: pages and EEPROM images as bootinfo and eeprom-tool write them, the flash image as
# formatted (the empty patch list), and the descriptions of the tests and of the image.
set(board_seeds ${CMAKE_CURRENT_BINARY_DIR}/seeds_board_files)
add_custom_command(OUTPUT ${board_seeds}/made
  COMMAND ${SYSTEM_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/board_file_seeds.py ${board_seeds}
          $<TARGET_FILE:bootinfo> $<TARGET_FILE:eeprom-tool>
          ${CMAKE_SOURCE_DIR}/tests/unit/mkimage/good.desc
          ${CMAKE_SOURCE_DIR}/image/boottable/boottable.desc
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/board_file_seeds.py bootinfo eeprom-tool
          ${CMAKE_SOURCE_DIR}/tests/unit/mkimage/good.desc
          ${CMAKE_SOURCE_DIR}/image/boottable/boottable.desc
  COMMENT "fuzz: board-file seeds" VERBATIM)

# name: objects, then the inputs of the default run (the soak runs 100 times as many).
set(board_fuzzers)
foreach(row "boot_pages:boot_page_objects i2c_objects:5000"
             "eeprom_images:i2c_objects:100"
             "klfs2_mount:klfs_objects:100"
             "mkimage_description:description_objects:20000")
  string(REPLACE ":" ";" row "${row}")
  list(GET row 0 target)
  list(GET row 1 object_vars)
  list(GET row 2 runs)
  string(REPLACE " " ";" object_vars "${object_vars}")
  set(objs)
  fuzz_object(objs ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_${target}.cpp)
  foreach(v ${object_vars})
    list(APPEND objs ${${v}})
  endforeach()
  if(target STREQUAL "boot_pages" OR target STREQUAL "eeprom_images")
    list(APPEND objs ${firmware_objects} ${port_objects})
  endif()
  set(exe ${CMAKE_CURRENT_BINARY_DIR}/fuzz_${target})
  add_custom_command(OUTPUT ${exe}
    COMMAND ${FUZZ_CLANGXX} ${FUZZ_FLAGS} ${objs} -L${FUZZ_GCC_LIBDIR} -lpthread -o ${exe}
    DEPENDS ${objs}
    COMMENT "fuzz: linking fuzz_${target}" VERBATIM)
  list(APPEND board_fuzzers ${exe})
  math(EXPR runs "${runs} * ${FUZZ_BOARD_RUNS_SCALE}")
  math(EXPR soak_runs "${runs} * 100")
  foreach(kind default soak)
    if(kind STREQUAL "default")
      set(name fuzz.${target})
      set(n ${runs})
      set(label fuzz)
      set(limit 900)
    else()
      set(name fuzz_soak.${target})
      set(n ${soak_runs})
      set(label soak)
      set(limit 14400)
    endif()
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus_${target})
    add_test(NAME ${name}
      COMMAND sh -c "mkdir -p \"$1\" && exec \"$2\" -runs=$3 -timeout=60 -rss_limit_mb=2048 -max_len=8200 -artifact_prefix=\"$1\"/../findings_${target}- \"$1\" \"$4\""
              fuzz ${corpus} ${exe} ${n} ${board_seeds}/${target})
    set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT ${limit})
  endforeach()
endforeach()
add_custom_target(board_file_fuzz_targets ALL DEPENDS ${board_fuzzers} ${board_seeds}/made)
