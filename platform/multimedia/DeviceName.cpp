#include "platform/multimedia/DeviceName.h"

#include <cstring>

namespace mm {

void copyDeviceName(const std::string& name, char* field, std::size_t fieldSize)
{
    if (fieldSize == 0)
        return;
    std::size_t n = name.size() < fieldSize - 1 ? name.size() : fieldSize - 1;
    if (n < name.size()) {
        // Step back over continuation bytes so the cut lands on a character start.
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
            --n;
    }
    std::memcpy(field, name.data(), n);
    std::memset(field + n, 0, fieldSize - n);
}

} // namespace mm
