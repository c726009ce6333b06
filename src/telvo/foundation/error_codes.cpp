/*
 * Translates error codes to names and back by walking one constant table. errorString and fromInt
 * look a number up through findCode, while fromString walks the same rows comparing names, and the
 * stream operator prints through errorString. A new code needs a row here as well as its
 * enumerator: without the row it prints as unknown, and fromInt turns it into UnknownError.
 */
#include "telvo/foundation/error_codes.h"

#include <ostream>

namespace telvo {

namespace {

struct CodeName {
    ErrorCode::Error code;
    // Points at a string literal, so what errorString returns stays valid for the whole program
    // and is never freed.
    const char* name;
};

// In code order: fromString stops at the first equal name.
constexpr CodeName kCodeNames[] = {
    {ErrorCode::OK, "OK"},
    {ErrorCode::InternalError, "InternalError"},
    {ErrorCode::BadValue, "BadValue"},
    {ErrorCode::OBSOLETE_DuplicateKey, "OBSOLETE_DuplicateKey"},
    {ErrorCode::NoSuchKey, "NoSuchKey"},
    {ErrorCode::GraphContainsCycle, "GraphContainsCycle"},
    {ErrorCode::HostUnreachable, "HostUnreachable"},
    {ErrorCode::HostNotFound, "HostNotFound"},
    {ErrorCode::UnknownError, "UnknownError"},
    {ErrorCode::FailedToParse, "FailedToParse"},
    {ErrorCode::CannotMutateObject, "CannotMutateObject"},
    {ErrorCode::UserNotFound, "UserNotFound"},
    {ErrorCode::UnsupportedFormat, "UnsupportedFormat"},
    {ErrorCode::Unauthorized, "Unauthorized"},
    {ErrorCode::TypeMismatch, "TypeMismatch"},
    {ErrorCode::Overflow, "Overflow"},
    {ErrorCode::InvalidLength, "InvalidLength"},
    {ErrorCode::ProtocolError, "ProtocolError"},
    {ErrorCode::AuthenticationFailed, "AuthenticationFailed"},
    {ErrorCode::CannotReuseObject, "CannotReuseObject"},
    {ErrorCode::IllegalOperation, "IllegalOperation"},
    {ErrorCode::EmptyArrayOperation, "EmptyArrayOperation"},
    {ErrorCode::InvalidBSON, "InvalidBSON"},
    {ErrorCode::AlreadyInitialized, "AlreadyInitialized"},
    {ErrorCode::LockTimeout, "LockTimeout"},
    {ErrorCode::RemoteValidationError, "RemoteValidationError"},
    {ErrorCode::NamespaceNotFound, "NamespaceNotFound"},
    {ErrorCode::IndexNotFound, "IndexNotFound"},
    {ErrorCode::PathNotViable, "PathNotViable"},
    {ErrorCode::NonExistentPath, "NonExistentPath"},
    {ErrorCode::InvalidPath, "InvalidPath"},
    {ErrorCode::RoleNotFound, "RoleNotFound"},
    {ErrorCode::RolesNotRelated, "RolesNotRelated"},
    {ErrorCode::PrivilegeNotFound, "PrivilegeNotFound"},
    {ErrorCode::CannotBackfillArray, "CannotBackfillArray"},
    {ErrorCode::UserModificationFailed, "UserModificationFailed"},
    {ErrorCode::RemoteChangeDetected, "RemoteChangeDetected"},
    {ErrorCode::FileRenameFailed, "FileRenameFailed"},
    {ErrorCode::FileNotOpen, "FileNotOpen"},
    {ErrorCode::FileStreamFailed, "FileStreamFailed"},
    {ErrorCode::ConflictingUpdateOperators, "ConflictingUpdateOperators"},
    {ErrorCode::FileAlreadyOpen, "FileAlreadyOpen"},
    {ErrorCode::LogWriteFailed, "LogWriteFailed"},
    {ErrorCode::CursorNotFound, "CursorNotFound"},
    {ErrorCode::UserDataInconsistent, "UserDataInconsistent"},
    {ErrorCode::LockBusy, "LockBusy"},
    {ErrorCode::NoMatchingDocument, "NoMatchingDocument"},
    {ErrorCode::NamespaceExists, "NamespaceExists"},
    {ErrorCode::InvalidRoleModification, "InvalidRoleModification"},
    {ErrorCode::ExceededTimeLimit, "ExceededTimeLimit"},
    {ErrorCode::ManualInterventionRequired, "ManualInterventionRequired"},
    {ErrorCode::DollarPrefixedFieldName, "DollarPrefixedFieldName"},
    {ErrorCode::InvalidIdField, "InvalidIdField"},
    {ErrorCode::NotSingleValueField, "NotSingleValueField"},
    {ErrorCode::InvalidDBRef, "InvalidDBRef"},
    {ErrorCode::EmptyFieldName, "EmptyFieldName"},
    {ErrorCode::DottedFieldName, "DottedFieldName"},
    {ErrorCode::RoleModificationFailed, "RoleModificationFailed"},
    {ErrorCode::CommandNotFound, "CommandNotFound"},
    {ErrorCode::DatabaseNotFound, "DatabaseNotFound"},
    {ErrorCode::ShardKeyNotFound, "ShardKeyNotFound"},
    {ErrorCode::OplogOperationUnsupported, "OplogOperationUnsupported"},
    {ErrorCode::StaleShardVersion, "StaleShardVersion"},
    {ErrorCode::WriteConcernFailed, "WriteConcernFailed"},
    {ErrorCode::MultipleErrorsOccurred, "MultipleErrorsOccurred"},
    {ErrorCode::ImmutableField, "ImmutableField"},
    {ErrorCode::CannotCreateIndex, "CannotCreateIndex"},
    {ErrorCode::IndexAlreadyExists, "IndexAlreadyExists"},
    {ErrorCode::AuthSchemaIncompatible, "AuthSchemaIncompatible"},
    {ErrorCode::ShardNotFound, "ShardNotFound"},
    {ErrorCode::ReplicaSetNotFound, "ReplicaSetNotFound"},
    {ErrorCode::InvalidOptions, "InvalidOptions"},
    {ErrorCode::InvalidNamespace, "InvalidNamespace"},
    {ErrorCode::NodeNotFound, "NodeNotFound"},
    {ErrorCode::WriteConcernLegacyOK, "WriteConcernLegacyOK"},
    {ErrorCode::NoReplicationEnabled, "NoReplicationEnabled"},
    {ErrorCode::OperationIncomplete, "OperationIncomplete"},
    {ErrorCode::CommandResultSchemaViolation, "CommandResultSchemaViolation"},
    {ErrorCode::UnknownReplWriteConcern, "UnknownReplWriteConcern"},
    {ErrorCode::RoleDataInconsistent, "RoleDataInconsistent"},
    {ErrorCode::NoClientContext, "NoClientContext"},
    {ErrorCode::NoProgressMade, "NoProgressMade"},
    {ErrorCode::NotMaster, "NotMaster"},
    {ErrorCode::DuplicateKey, "DuplicateKey"},
    {ErrorCode::Interrupted, "Interrupted"},
};

// Finds the row for a number, or null when there is none. It takes an int rather than an Error so
// that arbitrary numbers can be asked for. The scan is linear and does not rely on the codes being
// consecutive: 44 falls between the rows for 43 and 45, so the walk runs to the end and gives
// null, while 10107 is found in the third row from the end.
const CodeName* findCode(int code) {
    for (const CodeName& entry : kCodeNames) {
        // The enum is unscoped, so its value converts to int without a cast.
        if (entry.code == code)
            return &entry;
    }
    return nullptr;
}

}  // namespace

const char* ErrorCode::errorString(int code) {
    const CodeName* entry = findCode(code);
    // The fallback is not the name of a row: 8 prints "UnknownError", an unlisted 44 prints
    // "Unknown error code", and fromString maps both texts to UnknownError.
    return entry ? entry->name : "Unknown error code";
}

// Use this rather than a cast for a number from outside, as a cast would keep an unlisted value.
ErrorCode::Error ErrorCode::fromInt(int code) {
    const CodeName* entry = findCode(code);
    // UnknownError is itself a listed code, so 8 and 44 give the same result. A caller that must
    // tell them apart has to look at the number it passed in.
    return entry ? entry->code : UnknownError;
}

ErrorCode::Error ErrorCode::fromString(StringData name) {
    for (const CodeName& entry : kCodeNames) {
        // Length and bytes must both match, so a prefix such as "BadVal" finds nothing.
        // "OBSOLETE_DuplicateKey" and "DuplicateKey" are separate rows and give 3 and 11000.
        if (name == StringData(entry.name))
            return entry.code;
    }
    // Empty text ends here too, since no row has an empty name.
    return UnknownError;
}

// A fixed pair, 6 and 7, not a range or a match on names: ShardNotFound and NodeNotFound, for
// example, give false.
bool ErrorCode::isHostError(Error code) {
    return code == HostUnreachable || code == HostNotFound;
}

// Without this overload the unscoped enum would convert to an integer and BadValue would print as
// 2. An Error holding an unlisted value prints the fallback text.
std::ostream& operator<<(std::ostream& stream, ErrorCode::Error code) {
    return stream << ErrorCode::errorString(code);
}

}  // namespace telvo
