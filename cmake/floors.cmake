# SPDX-License-Identifier: GPL-3.0-or-later
# The program's floors, bottom up: each floor is a list of folders of src/,
# and every file of a folder is on that folder's floor. A file includes only
# headers of its own floor or lower ones; each floor is a static library of
# its folders' sources that links only the floor below it, and
# check_floors.cmake fails the build on an include that points up. A new
# file's floor is its folder's; a new folder is added here.

set(QUARN_FLOORS quarn_base quarn_devices quarn_dialog quarn_handlers quarn_program)

# 1. The platform's interfaces (what the program calls, and nothing else),
#    with the log line, and the number text forms.
set(QUARN_FLOOR_quarn_base platform text)
# 2. The devices' program-side operations: the wave file and the keying port.
set(QUARN_FLOOR_quarn_devices devices)
# 3. The operator dialog, its two panels and the program's state.
set(QUARN_FLOOR_quarn_dialog dialog)
# 4. The handlers of the buttons, timers and device notices.
set(QUARN_FLOOR_quarn_handlers handlers)
# 5. The event router, the program entry, the command line and the log.
set(QUARN_FLOOR_quarn_program program)

# Back ends stand beside the bottom floor: each includes the bottom floor and
# its own folder, nothing of the program and no other back end. Each is a
# library quarn_NAME of the folder backends/NAME.
set(QUARN_BACK_ENDS alsa posix pulse qt)

# The wiring of back ends and program, at the top of src/: may include anything.
set(QUARN_WIRING main.cpp screen_reader_names.h)

# Every folder of src/ that holds the program's code, bottom up: what the
# static checks and the include check read.
set(QUARN_FOLDERS "")
foreach(floor IN LISTS QUARN_FLOORS)
  list(APPEND QUARN_FOLDERS ${QUARN_FLOOR_${floor}})
endforeach()
foreach(back_end IN LISTS QUARN_BACK_ENDS)
  list(APPEND QUARN_FOLDERS backends/${back_end})
endforeach()
