#include "wave/wave_selection.h"

#include "app/sender.h"

namespace quarn {

// The file chooser is not built yet: the button does nothing.
void onBrowse(Sender& /*sender*/, platform::WindowHandle /*window*/) {}

}  // namespace quarn
