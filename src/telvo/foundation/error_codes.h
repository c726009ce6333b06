// ErrorCode: the program's named failure kinds, the codes of Status. Every
// code prints as exactly its enumerator's name; the names appear in log lines
// and in the text of failed statuses, which commands copy into their replies.
// 10107, 11000 and 11601 share the number space of the assertion codes: a
// condition carries the same number whether it is returned or thrown.
// Everything here is a constant table, safe from any thread.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "telvo/foundation/string_data.h"

namespace telvo {

class ErrorCode {
public:
    enum Error : std::int32_t {
        OK = 0,
        InternalError = 1,
        BadValue = 2,
        OBSOLETE_DuplicateKey = 3,
        NoSuchKey = 4,
        GraphContainsCycle = 5,
        HostUnreachable = 6,
        HostNotFound = 7,
        UnknownError = 8,
        FailedToParse = 9,
        CannotMutateObject = 10,
        UserNotFound = 11,
        UnsupportedFormat = 12,
        Unauthorized = 13,
        TypeMismatch = 14,
        Overflow = 15,
        InvalidLength = 16,
        ProtocolError = 17,
        AuthenticationFailed = 18,
        CannotReuseObject = 19,
        IllegalOperation = 20,
        EmptyArrayOperation = 21,
        InvalidBSON = 22,
        AlreadyInitialized = 23,
        LockTimeout = 24,
        RemoteValidationError = 25,
        NamespaceNotFound = 26,
        IndexNotFound = 27,
        PathNotViable = 28,
        NonExistentPath = 29,
        InvalidPath = 30,
        RoleNotFound = 31,
        RolesNotRelated = 32,
        PrivilegeNotFound = 33,
        CannotBackfillArray = 34,
        UserModificationFailed = 35,
        RemoteChangeDetected = 36,
        FileRenameFailed = 37,
        FileNotOpen = 38,
        FileStreamFailed = 39,
        ConflictingUpdateOperators = 40,
        FileAlreadyOpen = 41,
        LogWriteFailed = 42,
        CursorNotFound = 43,
        UserDataInconsistent = 45,
        LockBusy = 46,
        NoMatchingDocument = 47,
        NamespaceExists = 48,
        InvalidRoleModification = 49,
        ExceededTimeLimit = 50,
        ManualInterventionRequired = 51,
        DollarPrefixedFieldName = 52,
        InvalidIdField = 53,
        NotSingleValueField = 54,
        InvalidDBRef = 55,
        EmptyFieldName = 56,
        DottedFieldName = 57,
        RoleModificationFailed = 58,
        CommandNotFound = 59,
        DatabaseNotFound = 60,
        ShardKeyNotFound = 61,
        OplogOperationUnsupported = 62,
        StaleShardVersion = 63,
        WriteConcernFailed = 64,
        MultipleErrorsOccurred = 65,
        ImmutableField = 66,
        CannotCreateIndex = 67,
        IndexAlreadyExists = 68,
        AuthSchemaIncompatible = 69,
        ShardNotFound = 70,
        ReplicaSetNotFound = 71,
        InvalidOptions = 72,
        InvalidNamespace = 73,
        NodeNotFound = 74,
        WriteConcernLegacyOK = 75,
        NoReplicationEnabled = 76,
        OperationIncomplete = 77,
        CommandResultSchemaViolation = 78,
        UnknownReplWriteConcern = 79,
        RoleDataInconsistent = 80,
        NoClientContext = 81,
        NoProgressMade = 82,
        NotMaster = 10107,
        DuplicateKey = 11000,
        Interrupted = 11601
    };

    // The printed name of a listed code, "Unknown error code" for any other.
    static const char* errorString(int code);

    // The same code when listed, UnknownError otherwise.
    static Error fromInt(int code);

    // The code whose name equals the text exactly (case matters),
    // UnknownError otherwise.
    static Error fromString(StringData name);

    static bool isHostError(Error code);
};

std::ostream& operator<<(std::ostream& stream, ErrorCode::Error code);

}  // namespace telvo
