// BackgroundOperation: the registry of long operations (background index
// builds) that run on a collection without holding its database's lock for
// their whole duration. While one runs, operations that would pull the
// collection or its database away from under it (drops, repairs, closing a
// database) ask here first and refuse, or skip the database.
//
// One registration object per running operation, made on the heap by the
// operation and deleted when it ends. The process-wide tables are guarded by
// one mutex, a leaf: nothing else is taken while it is held. An answer is
// not held: callers rely on the database locks to keep a new registration
// from starting between their check and their action.
#pragma once

#include <iosfwd>
#include <string>

#include "telvo/foundation/string_data.h"

namespace telvo {

class BackgroundOperation {
public:
    // Registers the namespace and counts one more operation in its database
    // (the text before the first '.', empty when there is none).
    explicit BackgroundOperation(StringData ns);
    virtual ~BackgroundOperation();

    BackgroundOperation(const BackgroundOperation&) = delete;
    BackgroundOperation& operator=(const BackgroundOperation&) = delete;

    static bool inProgressForDatabase(StringData db);
    static bool inProgressForNamespace(StringData ns);

    // UserException 12586 while an operation runs in the database.
    static void assertNoneForDatabase(StringData db);
    // UserException 12587 while an operation runs on the namespace.
    static void assertNoneForNamespace(StringData ns);

    // Appends the listing of the running operations for a status page.
    static void dump(std::ostream& stream);

private:
    const std::string _ns;
};

}  // namespace telvo
