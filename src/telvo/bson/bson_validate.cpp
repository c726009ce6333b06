#include "telvo/bson/bson_validate.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsontypes.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// Frame offsets are held in 31 bits; no document can extend past that, since
// its size word is an int32, so the range is cut there.
constexpr std::uint64_t kMaxValidatedLength = 0x7fffffff;

constexpr int kObjectIdSize = 12;

// The InvalidBSON status for a message, naming the top-level _id once known.
Status invalidBSONStatus(const std::string& message, const BSONElement& idElement) {
    if (idElement.eoo())
        return Status(ErrorCode::InvalidBSON, message + " in object with unknown _id");
    std::string idText;
    try {
        idText = idElement.toString(true, true);
    } catch (const DBException&) {
        // An _id nested past the full form's depth limit: the failure is still
        // reported by status, with the short form of the id.
        idText = idElement.toString(true, false);
    }
    return Status(ErrorCode::InvalidBSON, message + " in object with " + idText);
}

// A cursor over the bytes that never reads past maxLength.
class BSONValidationReader {
public:
    BSONValidationReader(const char* bytes, std::uint64_t maxLength)
        : _bytes(bytes), _position(0), _maxLength(maxLength) {}

    // Reads a little-endian signed value of 4 or 1 bytes.
    template <class Integer>
    bool readInteger(Integer* out) {
        if (_position + sizeof(Integer) > _maxLength)
            return false;
        std::memcpy(out, _bytes + _position, sizeof(Integer));
        _position += sizeof(Integer);
        return true;
    }

    // Every value is followed at least by its document's end marker, so the
    // new position must still lie inside the range.
    bool advance(std::uint64_t n) {
        _position += n;
        return _position < _maxLength;
    }

    Status scanCString() {
        const void* end = _position < _maxLength
            ? std::memchr(_bytes + _position, 0, _maxLength - _position)
            : nullptr;
        if (!end)
            return invalid("no end of c-string");
        _position = static_cast<const char*>(end) - _bytes + 1;
        return Status::OK();
    }

    // An int32-length string: String, Code, Symbol, a DBRef's namespace, the
    // code of a CodeWScope.
    Status scanString() {
        std::int32_t length;
        if (!readInteger(&length))
            return invalid("invalid bson");
        if (length < 1)
            return invalid("invalid bson");
        if (!advance(static_cast<std::uint64_t>(length) - 1))
            return invalid("invalid bson");
        std::int8_t terminator;
        if (!readInteger(&terminator))
            return invalid("invalid bson");
        if (terminator != 0)
            return invalid("not null terminated string");
        return Status::OK();
    }

    Status invalid(const std::string& message) const {
        return invalidBSONStatus(message, _idElement);
    }

    void setIdElement(const BSONElement& idElement) {
        _idElement = idElement;
    }

    std::uint64_t position() const {
        return _position;
    }
    const char* bytes() const {
        return _bytes;
    }

private:
    const char* _bytes;
    std::uint64_t _position;
    std::uint64_t _maxLength;
    BSONElement _idElement;  // EOO while the _id is not known
};

enum ValidationState {
    BeginObj = 1,
    WithinObj = 2,
    EndObj = 3,
    BeginCodeWScope = 4,
    EndCodeWScope = 5,
    Done = 6,
};

struct ValidationFrame {
    std::int32_t expectedSize;
    std::uint32_t startPosition : 31;
    std::uint32_t codeWithScope : 1;
};

// One element header and the part of its value that is not a nested
// document; a nested document or CodeWScope is left to the walk through the
// next state.
Status validateBSONElement(BSONValidationReader& reader, ValidationState* nextState,
                           const BSONElement& idElement) {
    auto invalid = [&](const char* message) { return invalidBSONStatus(message, idElement); };

    std::int8_t type;
    if (!reader.readInteger(&type))
        return invalid("invalid bson");
    if (type == EOO) {
        *nextState = EndObj;
        return Status::OK();
    }
    Status status = reader.scanCString();
    if (!status.isOK())
        return status;

    switch (type) {
        case MinKey:
        case MaxKey:
        case Null:
        case Undefined:
            return Status::OK();
        case ObjectId:
            return reader.advance(kObjectIdSize) ? Status::OK() : invalid("invalid bson");
        case NumberInt:
            return reader.advance(4) ? Status::OK() : invalid("invalid bson");
        case Bool:
            return reader.advance(1) ? Status::OK() : invalid("invalid bson");
        case NumberDouble:
        case NumberLong:
        case Timestamp:
        case Date:
            return reader.advance(8) ? Status::OK() : invalid("invalid bson");
        case String:
        case Code:
        case Symbol:
            return reader.scanString();
        case DBRef:
            status = reader.scanString();
            if (!status.isOK())
                return status;
            return reader.advance(kObjectIdSize) ? Status::OK() : invalid("invalid bson");
        case RegEx:
            status = reader.scanCString();
            if (!status.isOK())
                return status;
            return reader.scanCString();
        case BinData: {
            std::int32_t length;
            if (!reader.readInteger(&length))
                return invalid("invalid bson");
            if (length < 0)
                return invalid("invalid bson");
            return reader.advance(1 + static_cast<std::uint64_t>(length)) ? Status::OK()
                                                                          : invalid("invalid bson");
        }
        case CodeWScope:
            *nextState = BeginCodeWScope;
            return Status::OK();
        case Object:
        case Array:
            *nextState = BeginObj;
            return Status::OK();
        default:
            return invalid("invalid bson type");
    }
}

Status validateBSONIterative(BSONValidationReader& reader) {
    std::vector<ValidationFrame> frames;
    BSONElement idElement;
    std::uint64_t pendingIdOffset = 0;  // 0: none, no element starts there
    ValidationState state = BeginObj;

    auto pushFrame = [&](bool codeWithScope) {
        frames.push_back(ValidationFrame{0, static_cast<std::uint32_t>(reader.position()),
                                         codeWithScope ? 1u : 0u});
        return reader.readInteger(&frames.back().expectedSize);
    };
    auto walkedSize = [&]() {
        return static_cast<std::int32_t>(reader.position() - frames.back().startPosition);
    };

    while (state != Done) {
        switch (state) {
            case BeginObj:
                if (!pushFrame(false))
                    return invalidBSONStatus("bson size is larger than buffer size", idElement);
                state = WithinObj;
                break;
            case WithinObj: {
                const bool atTop = frames.size() == 1;
                if (atTop && pendingIdOffset != 0) {
                    // The _id is named only once it has been validated whole.
                    idElement = BSONElement(reader.bytes() + pendingIdOffset);
                    reader.setIdElement(idElement);
                    pendingIdOffset = 0;
                }
                const std::uint64_t elementStart = reader.position();
                ValidationState next = WithinObj;
                Status status = validateBSONElement(reader, &next, idElement);
                if (!status.isOK())
                    return status;
                if (next != EndObj && idElement.eoo() && atTop &&
                    std::strcmp(reader.bytes() + elementStart + 1, "_id") == 0)
                    pendingIdOffset = elementStart;
                state = next;
                break;
            }
            case EndObj:
                if (walkedSize() != frames.back().expectedSize)
                    return invalidBSONStatus("bson length doesn't match what we found", idElement);
                frames.pop_back();
                if (frames.empty())
                    state = Done;
                else
                    state = frames.back().codeWithScope ? EndCodeWScope : WithinObj;
                break;
            case BeginCodeWScope: {
                if (!pushFrame(true))
                    return invalidBSONStatus("invalid bson CodeWScope size", idElement);
                Status status = reader.scanString();
                if (!status.isOK())
                    return status;
                state = BeginObj;
                break;
            }
            case EndCodeWScope:
                if (walkedSize() != frames.back().expectedSize)
                    return invalidBSONStatus("bson length for CodeWScope doesn't match what we found",
                                             idElement);
                frames.pop_back();
                if (frames.empty())
                    return invalidBSONStatus("unnested CodeWScope", idElement);
                state = WithinObj;
                break;
            case Done:
                break;
        }
    }
    return Status::OK();
}

}  // namespace

Status validateBSON(const char* bytes, std::uint64_t maxLength) {
    if (maxLength < static_cast<std::uint64_t>(kEmptyBSONObjSize))
        return Status(ErrorCode::InvalidBSON, "bson data has to be at least 5 bytes");
    BSONValidationReader reader(bytes, std::min(maxLength, kMaxValidatedLength));
    return validateBSONIterative(reader);
}

}  // namespace telvo
