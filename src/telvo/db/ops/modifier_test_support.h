// Test support for the update modifiers: runs one initialized modifier over
// one document the way the update driver does (prepare, apply unless a no-op,
// log) and keeps every step's status, the result and the oplog entry. Test
// code only.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/db/ops/log_builder.h"
#include "telvo/db/ops/modifier_interface.h"

namespace telvo::modifier_test {

struct ModifierRun {
    Status prepareStatus = Status::OK();
    Status applyStatus = Status::OK();
    Status logStatus = Status::OK();
    ModifierInterface::ExecInfo execInfo;
    BSONObj result;
    BSONObj logEntry;
};

inline ModifierRun runModifier(ModifierInterface& mod, const BSONObj& docObj,
                               StringData matchedField = StringData()) {
    ModifierRun run;
    MutableDocument doc(docObj);
    run.prepareStatus = mod.prepare(doc.root(), matchedField, &run.execInfo);
    if (run.prepareStatus.isOK()) {
        if (!run.execInfo.noOp)
            run.applyStatus = mod.apply();
        MutableDocument logDoc;
        LogBuilder logBuilder(logDoc.root());
        run.logStatus = mod.log(&logBuilder);
        run.logEntry = logBuilder.logObject();
    }
    run.result = doc.getObject();
    return run;
}

}  // namespace telvo::modifier_test
