#include "telvo/db/ops/modifier_object_replace.h"

#include <cstring>
#include <new>
#include <string>

#include "telvo/bson/bsontypes.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/bson/optime.h"
#include "telvo/db/ops/log_builder.h"
#include "telvo/foundation/mutex.h"

namespace telvo {

namespace {

constexpr StringData kIdFieldName("_id");

// An owned copy of obj in which every top-level Timestamp field but "_id"
// whose value is all zero holds a new operation time. Nested fields are left
// as they are.
BSONObj copyFillingEmptyTimestamps(const BSONObj& obj) {
    const int size = obj.objsize();
    SharedBSONBuffer* buffer = SharedBSONBuffer::allocate(size);
    if (!buffer)
        throw std::bad_alloc();
    char* bytes = buffer->data();
    std::memcpy(bytes, obj.bytes(), size);
    BSONObj copy(buffer);

    for (BSONObjIterator it(copy); it.hasMore();) {
        const BSONElement elem = it.next();
        if (elem.type() != Timestamp || elem.fieldNameSlice() == kIdFieldName)
            continue;
        const std::ptrdiff_t offset = elem.value() - copy.bytes();
        unsigned long long stamp;
        std::memcpy(&stamp, bytes + offset, sizeof(stamp));
        if (stamp != 0)
            continue;
        mutex::Guard generatorLock(OpTime::generatorMutex());
        stamp = OpTime::now(generatorLock).asULL();
        std::memcpy(bytes + offset, &stamp, sizeof(stamp));
    }
    return copy;
}

}  // namespace

struct ModifierObjectReplace::PreparedState {
    explicit PreparedState(MutableDocument& targetDoc) : doc(targetDoc) {}

    MutableDocument& doc;
    bool noOp = false;
};

ModifierObjectReplace::ModifierObjectReplace() = default;

ModifierObjectReplace::~ModifierObjectReplace() = default;

Status ModifierObjectReplace::init(const BSONElement& modExpr, const Options&, bool* positional) {
    if (modExpr.type() != Object) {
        return Status(ErrorCode::BadValue,
                      "Document replacement expects a complete document but the type supplied "
                      "was " +
                          std::to_string(static_cast<int>(modExpr.type())));
    }
    _val = copyFillingEmptyTimestamps(modExpr.embeddedObject());
    if (positional)
        *positional = false;
    return Status::OK();
}

Status ModifierObjectReplace::prepare(Element root, StringData, ExecInfo* execInfo) {
    _preparedState = std::make_unique<PreparedState>(root.getDocument());
    const BSONObj current = root.getDocument().getObject();
    if (current.binaryEqual(_val))
        _preparedState->noOp = execInfo->noOp = true;
    return Status::OK();
}

Status ModifierObjectReplace::apply() const {
    Element root = _preparedState->doc.root();

    Element keptId;
    for (Element child = root.leftChild(); child.ok();) {
        Element next = child.rightSibling();
        if (child.getFieldName() == kIdFieldName) {
            keptId = child;
        } else {
            Status status = child.remove();
            if (!status.isOK())
                return status;
        }
        child = next;
    }

    for (BSONObjIterator it(_val); it.hasMore();) {
        const BSONElement elem = it.next();
        if (elem.fieldNameSlice() == kIdFieldName && keptId.ok()) {
            if (keptId.compareWithBSONElement(elem, false) != 0) {
                return Status(ErrorCode::ImmutableField,
                              "The _id field cannot be changed from {" + keptId.toString() +
                                  "} to {" + elem.toString() + "}.");
            }
            continue;
        }
        Status status = root.appendElement(elem);
        if (!status.isOK())
            return status;
    }
    return Status::OK();
}

Status ModifierObjectReplace::log(LogBuilder* logBuilder) const {
    Element replacement;
    Status status = logBuilder->getReplacementObject(&replacement);
    if (!status.isOK())
        return status;
    for (BSONObjIterator it(_val); it.hasMore();) {
        status = replacement.appendElement(it.next());
        if (!status.isOK())
            return status;
    }
    return Status::OK();
}

}  // namespace telvo
