// Serial ports as the program holds them: through handles the platform looks
// up. Only the two modem-control outputs are ever set.
#pragma once

#include <cstdint>

namespace quarn::platform {

using SerialHandle = std::uint32_t;
constexpr SerialHandle NO_PORT = 0;

constexpr std::uint32_t DTR_CONTROL_DISABLE = 0;
constexpr std::uint32_t DTR_CONTROL_ENABLE = 1;
constexpr std::uint32_t DTR_CONTROL_HANDSHAKE = 2;
constexpr std::uint32_t RTS_CONTROL_DISABLE = 0;
constexpr std::uint32_t RTS_CONTROL_ENABLE = 1;

// The port's settings as far as the program changes them; a back end keeps
// every other setting of the port as the driver holds it.
struct Dcb {
    std::uint32_t fDtrControl = DTR_CONTROL_DISABLE;
    std::uint32_t fRtsControl = RTS_CONTROL_DISABLE;
};

class SerialPorts {
public:
    virtual ~SerialPorts() = default;
    virtual bool getCommState(SerialHandle port, Dcb& dcb) = 0;
    // The lines follow the new fDtrControl and fRtsControl at once.
    virtual bool setCommState(SerialHandle port, const Dcb& dcb) = 0;
    virtual void close(SerialHandle port) = 0;
};

}  // namespace quarn::platform
