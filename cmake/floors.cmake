# The program's floors, bottom up, with every file of src/ on one of them.
# A file includes only headers of its own floor or lower ones; each floor is a
# static library that links only the floor below it, and check_floors.cmake
# fails the build on an include that points up. Paths are relative to src/.

set(QUARN_FLOORS quarn_base quarn_devices quarn_dialog quarn_handlers quarn_program)

# 1. The platform's interfaces (what the program calls, and nothing else),
#    the log line and the number text forms.
set(QUARN_FLOOR_quarn_base
  platform/dialog_manager.h
  platform/file_chooser.h
  platform/files.h
  platform/log.cpp
  platform/log.h
  platform/message_boxes.h
  platform/message_poster.h
  platform/messages.h
  platform/platform.h
  platform/serial_ports.h
  platform/wave_output.cpp
  platform/wave_output.h
  platform/window_system.h
  platform/window_timers.h
  text/number_text.cpp
  text/number_text.h
)

# 2. The devices' program-side operations: the wave header (open, decode,
#    derived values, close) and the keying port (open, lines, close).
set(QUARN_FLOOR_quarn_devices
  transmit/keying_port.cpp
  transmit/keying_port.h
  wave/wave_header.cpp
  wave/wave_header.h
)

# 3. The program's state and its window: SenderState, the operator dialog
#    (built, run, ended; boxes; control access) and the two panels.
set(QUARN_FLOOR_quarn_dialog
  app/control_ids.h
  app/operator_dialog.cpp
  app/operator_dialog.h
  app/panels.cpp
  app/panels.h
  app/sender.h
  app/sender_state.h
)

# 4. The handlers of the buttons, timers and device notices.
set(QUARN_FLOOR_quarn_handlers
  transmit/block_streamer.cpp
  transmit/block_streamer.h
  transmit/port_selection.cpp
  transmit/port_selection.h
  transmit/scheduler.cpp
  transmit/scheduler.h
  wave/wave_selection.cpp
  wave/wave_selection.h
)

# 5. The event router and the program entry, with the command line and its
#    options applied through the operator's presses, and the station's log.
set(QUARN_FLOOR_quarn_program
  app/command_line.cpp
  app/command_line.h
  app/event_router.cpp
  app/event_router.h
  app/program.cpp
  app/program.h
  app/station_log.cpp
  app/station_log.h
  app/unattended_start.cpp
  app/unattended_start.h
)

# Back ends stand beside the bottom floor: each includes the bottom floor and
# its own folder (platform/NAME/), nothing of the program.
set(QUARN_BACK_ENDS alsa posix qt sim)

# The wiring of back ends and program: may include anything.
set(QUARN_WIRING
  main.cpp
  screen_reader_names.h
)
