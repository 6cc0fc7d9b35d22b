/*
 * Reads a datagram into messages by recursive descent, and writes messages back to bytes. parse()
 * checks the size, then readElement() picks readMessage() or readBundle(), and a bundle calls
 * readElement() again for each of its parts. Messages gather in one Packet passed down by
 * reference. The first fault goes through fail(), which empties that list, and the false it
 * returns unwinds the levels above.
 */
#include "platform/control/OscPacket.h"

#include <cstring>

namespace control::osc {

namespace {

constexpr char kBundleTag[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};

// A cursor over borrowed bytes. at never passes size, so left() cannot wrap, and a read that fails
// leaves at where it was.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    std::size_t left() const { return size - at; }

    bool int32(std::uint32_t& out)
    {
        if (left() < 4)
            return false;
        // Most significant byte first: 00 00 01 02 gives 258. Each byte is widened before the
        // shift, as 0x80 << 24 does not fit a signed int.
        out = std::uint32_t(data[at]) << 24 | std::uint32_t(data[at + 1]) << 16 |
              std::uint32_t(data[at + 2]) << 8 | std::uint32_t(data[at + 3]);
        at += 4;
        return true;
    }

    bool skip(std::size_t n)
    {
        if (left() < n)
            return false;
        at += n;
        return true;
    }

    // A string ends in a NUL and is padded with NULs to a multiple of four.
    bool string(std::string& out)
    {
        const void* end = std::memchr(data + at, 0, left());
        if (!end)
            return false;
        const std::size_t length =
            static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - (data + at));
        // Leaves room for at least one NUL: length 3 takes 4 bytes, length 4 takes 8.
        const std::size_t padded = (length + 4) & ~std::size_t(3);
        if (padded > left())
            return false;
        for (std::size_t i = length; i < padded; ++i)
            if (data[at + i] != 0)
                return false;
        out.assign(reinterpret_cast<const char*>(data + at), length);
        at += padded;
        return true;
    }
};

// Returns false so that callers can fail and return in one statement. Messages read earlier in the
// same bundle go too, so none of them fires.
bool fail(Packet& packet, Fault fault, std::string why)
{
    packet.fault = fault;
    packet.why = std::move(why);
    packet.messages.clear();
    return false;
}

// Refuses spaces, control bytes and bytes past ASCII; the cast keeps a signed char from comparing
// as negative.
bool printableAddress(const std::string& address)
{
    if (address.empty() || address[0] != '/')
        return false;
    for (const char c : address)
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E)
            return false;
    return true;
}

float floatOf(std::uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

double doubleOf(std::uint64_t bits)
{
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

bool readMessage(Reader r, Packet& packet)
{
    Message message;
    if (!r.string(message.address) || !printableAddress(message.address))
        return fail(packet, Fault::NotOsc, "no address");
    // Senders older than OSC 1.0 may leave the type tags out of a message
    // without arguments.
    if (r.left() == 0) {
        packet.messages.push_back(std::move(message));
        return true;
    }
    std::string types;
    if (!r.string(types) || types.empty() || types[0] != ',')
        return fail(packet, Fault::NotOsc, "no type tags");
    // Brackets take no bytes and make no argument; only their depth is kept. Tags ,[i[f]] give two
    // arguments in a row.
    int arrays = 0;
    for (std::size_t i = 1; i < types.size(); ++i) {
        Argument a;
        a.type = types[i];
        std::uint32_t word = 0, low = 0;
        bool ok = true;
        switch (a.type) {
        case 'i':
            ok = r.int32(word);
            // Goes through a signed type, so FFFFFFFF reads as -1 and not 4294967295.
            a.number = static_cast<std::int32_t>(word);
            a.numeric = true;
            break;
        case 'f':
            ok = r.int32(word);
            a.number = floatOf(word);
            a.numeric = true;
            break;
        case 'c':
            ok = r.int32(word);
            a.number = word;
            a.numeric = true;
            break;
        // Passed over by size but left not numeric, so a zero here is not taken for a button let
        // go.
        case 'r':
        case 'm':
            ok = r.int32(word);
            break;
        case 'h':
            ok = r.int32(word) && r.int32(low);
            a.number = static_cast<double>(
                static_cast<std::int64_t>(std::uint64_t(word) << 32 | std::uint64_t(low)));
            a.numeric = true;
            break;
        case 'd':
            ok = r.int32(word) && r.int32(low);
            a.number = doubleOf(std::uint64_t(word) << 32 | std::uint64_t(low));
            a.numeric = true;
            break;
        case 't':
            ok = r.int32(word) && r.int32(low);
            break;
        case 's':
        case 'S':
            ok = r.string(a.text);
            break;
        case 'b':
            // The length is tested before it is rounded up, so the rounding cannot wrap; a blob of
            // 5 bytes skips 8.
            ok = r.int32(word) && word <= r.left() &&
                 r.skip((std::size_t(word) + 3) & ~std::size_t(3));
            break;
        case 'T':
            a.number = 1;
            a.numeric = true;
            break;
        // number keeps its default 0, which readOscMessage() takes as a release when it comes
        // first.
        case 'F':
            a.numeric = true;
            break;
        case 'N':
        case 'I':
            break;
        case '[':
            ++arrays;
            continue;
        case ']':
            if (--arrays < 0)
                return fail(packet, Fault::NotOsc, "an array closed that was not open");
            continue;
        default:
            // The size of such an argument is not known, so nothing after it could be placed.
            return fail(packet, Fault::NotOsc, std::string("unknown type tag '") + a.type + "'");
        }
        if (!ok)
            return fail(packet, Fault::NotOsc, "arguments cut short");
        message.arguments.push_back(std::move(a));
    }
    if (arrays != 0)
        return fail(packet, Fault::NotOsc, "an array left open");
    if (r.left() != 0)
        return fail(packet, Fault::NotOsc, "bytes after the arguments");
    packet.messages.push_back(std::move(message));
    return true;
}

bool readElement(const std::uint8_t* data, std::size_t size, int depth, Packet& packet);

bool readBundle(Reader r, int depth, Packet& packet)
{
    // The outermost bundle has depth 1, so eight levels pass and a ninth is refused. This also
    // bounds the recursion.
    if (depth > kMaxBundleDepth)
        return fail(packet, Fault::TooDeep,
                    "bundles nested more than " + std::to_string(kMaxBundleDepth) + " deep");
    // The time tag is not waited for: a cue is fired when it arrives.
    if (!r.skip(sizeof kBundleTag) || !r.skip(8))
        return fail(packet, Fault::NotOsc, "a bundle without its time tag");
    while (r.left() > 0) {
        std::uint32_t length = 0;
        if (!r.int32(length) || length == 0 || length % 4 != 0 || length > r.left())
            return fail(packet, Fault::NotOsc, "a bundle element of a wrong size");
        // The element is given only its own length, so a malformed one cannot read into its
        // neighbour.
        if (!readElement(r.data + r.at, length, depth, packet))
            return false;
        r.at += length;
    }
    return true;
}

bool readElement(const std::uint8_t* data, std::size_t size, int depth, Packet& packet)
{
    if (size >= sizeof kBundleTag && std::memcmp(data, kBundleTag, sizeof kBundleTag) == 0)
        return readBundle(Reader{data, size}, depth + 1, packet);
    if (size > 0 && data[0] == '/')
        return readMessage(Reader{data, size}, packet);
    return fail(packet, Fault::NotOsc, "neither a message nor a bundle");
}

void putInt32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Pads by the size of out, not of s, so out must hold a multiple of four bytes beforehand. The
// loop adds at least one NUL.
void putString(std::vector<std::uint8_t>& out, const std::string& s)
{
    out.insert(out.end(), s.begin(), s.end());
    do
        out.push_back(0);
    while (out.size() % 4 != 0);
}

} // namespace

Packet parse(const std::uint8_t* data, std::size_t size)
{
    Packet packet;
    // Tested first, so that 4097 bytes count as too long and not as a size off the multiple of
    // four.
    if (size > kMaxDatagram) {
        fail(packet, Fault::TooLong,
             std::to_string(size) + " bytes, over " + std::to_string(kMaxDatagram));
        return packet;
    }
    if (size == 0 || size % 4 != 0) {
        fail(packet, Fault::NotOsc, "a size that is not a multiple of four");
        return packet;
    }
    readElement(data, size, 0, packet);
    return packet;
}

std::vector<std::uint8_t> encode(const Message& message)
{
    std::vector<std::uint8_t> out;
    putString(out, message.address);
    std::string types = ",";
    for (const Argument& a : message.arguments)
        types += a.type;
    putString(out, types);
    // T and F are told by their tag alone and add no bytes here.
    for (const Argument& a : message.arguments) {
        if (a.type == 'i') {
            // number must fit a signed 32-bit integer; a fraction is cut off.
            putInt32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(a.number)));
        } else if (a.type == 'f') {
            const float f = static_cast<float>(a.number);
            std::uint32_t bits;
            std::memcpy(&bits, &f, sizeof bits);
            putInt32(out, bits);
        } else if (a.type == 's') {
            putString(out, a.text);
        }
    }
    return out;
}

std::vector<std::uint8_t> encodeBundle(const std::vector<std::vector<std::uint8_t>>& elements)
{
    std::vector<std::uint8_t> out(kBundleTag, kBundleTag + sizeof kBundleTag);
    putInt32(out, 0);
    putInt32(out, 1); // "immediately"
    for (const auto& e : elements) {
        // parse() takes an element only if its size is a multiple of four and not zero, as the
        // output of encode() is.
        putInt32(out, static_cast<std::uint32_t>(e.size()));
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

} // namespace control::osc
