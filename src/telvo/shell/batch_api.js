// Bulk writes: a script collects inserts, updates and removes on a bulk
// object of a collection and executes them at once, as batched write
// commands or, on a connection that does not use write commands, as one
// legacy write per operation each followed by getLastError, with the same
// merged result. Also defines WriteConcern. Run in a connected scope after
// query.js and before collection.js; everything but WriteConcern and the
// two methods it adds to DBCollection stays inside its function.

if (typeof WriteConcern == "undefined") {
    // WriteConcern (w, j, wtimeout) or WriteConcern ({w, j, wtimeout}): w
    // defaults to 1, the time-out (milliseconds) to 0.
    WriteConcern = function(wValue, jValue, wTimeout) {
        if (!(this instanceof WriteConcern))
            return new WriteConcern(wValue, jValue, wTimeout);
        var opts = {};
        if (typeof wValue == "object" && wValue !== null)
            opts = wValue;
        else {
            if (typeof wValue != "undefined")
                opts.w = wValue;
            if (typeof jValue != "undefined")
                opts.j = jValue;
            if (typeof wTimeout != "undefined")
                opts.wtimeout = wTimeout;
        }
        if (typeof opts.w == "undefined")
            opts.w = 1;
        assert(typeof opts.w == "number" || typeof opts.w == "string",
               "w value must be a number or string but was found to be a " + typeof opts.w);
        this._w = opts.w;
        this._j = opts.j ? true : false;
        // As a 32-bit integer, as NumberInt would hold it.
        this._wTimeout = opts.wtimeout | 0;
    };

    WriteConcern.prototype.toJSON = function() {
        return {w: this._w, j: this._j, wtimeout: this._wTimeout};
    };

    WriteConcern.prototype.tojson = function(indent, nolint) {
        return tojson(this.toJSON(), indent, nolint);
    };

    WriteConcern.prototype.toString = function() {
        return "WriteConcern(" + this.tojson() + ")";
    };

    WriteConcern.prototype.shellPrint = function() {
        return this.toString();
    };
}

var _batch_api_module = (function() {

var NONE = 0;
var INSERT = 1;
var UPDATE = 2;
var REMOVE = 3;

var UNKNOWN_ERROR = 8;
var WRITE_CONCERN_FAILED = 64;
var UNKNOWN_REPL_WRITE_CONCERN = 79;
var NOT_MASTER = 10107;

var MAX_OPERATIONS_PER_BATCH = 1000;
var MAX_BATCH_BYTES = 16 * 1024 * 1024;

// The collections whose documents describe indexes, which may hold
// dotted field names.
var IndexCollPattern = /system.indexes$/;

var defineReadOnlyProperty = function(self, name, value) {
    Object.defineProperty(self, name, {
        enumerable: true,
        get: function() {
            return value;
        }
    });
};

// The copy of a document that the server stores: the caller's own object
// keeps no _id it did not have.
var withId = function(doc) {
    if (doc._id != undefined)
        return doc;
    var copy = {_id: new ObjectId()};
    for (var k in doc)
        copy[k] = doc[k];
    return copy;
};

// A write concern as a plain document, or null.
var writeConcernDocument = function(writeConcern) {
    if (writeConcern == null)
        return null;
    if (writeConcern instanceof WriteConcern)
        return writeConcern.toJSON();
    return writeConcern;
};

var WriteError = function(err) {
    if (!(this instanceof WriteError))
        return new WriteError(err);
    defineReadOnlyProperty(this, "code", err.code);
    defineReadOnlyProperty(this, "index", err.index);
    defineReadOnlyProperty(this, "errmsg", err.errmsg);
    this.getOperation = function() {
        return err.op;
    };
    this.tojson = function(indent, nolint) {
        return tojson(err, indent, nolint);
    };
    this.toString = function() {
        return "WriteError(" + tojson(err) + ")";
    };
    this.shellPrint = function() {
        return this.toString();
    };
};

var WriteConcernError = function(err) {
    if (!(this instanceof WriteConcernError))
        return new WriteConcernError(err);
    defineReadOnlyProperty(this, "code", err.code);
    defineReadOnlyProperty(this, "errInfo", err.errInfo);
    defineReadOnlyProperty(this, "errmsg", err.errmsg);
    this.tojson = function(indent, nolint) {
        return tojson(err, indent, nolint);
    };
    this.toString = function() {
        return "WriteConcernError(" + tojson(err) + ")";
    };
    this.shellPrint = function() {
        return this.toString();
    };
};

var defineCounts = function(self, bulkResult) {
    defineReadOnlyProperty(self, "ok", bulkResult.ok);
    defineReadOnlyProperty(self, "nInserted", bulkResult.nInserted);
    defineReadOnlyProperty(self, "nUpserted", bulkResult.nUpserted);
    defineReadOnlyProperty(self, "nUpdated", bulkResult.nUpdated);
    defineReadOnlyProperty(self, "nModified", bulkResult.nModified);
    defineReadOnlyProperty(self, "nRemoved", bulkResult.nRemoved);
};

var last = function(list) {
    return list.length ? list[list.length - 1] : null;
};

var SingleWriteResult = function(bulkResult) {
    defineCounts(this, bulkResult);
    this.getUpsertedId = function() {
        return last(bulkResult.upserted);
    };
    this.getRawResponse = function() {
        return bulkResult;
    };
    this.hasWriteErrors = function() {
        return bulkResult.writeErrors.length > 0;
    };
    this.getWriteError = function() {
        return last(bulkResult.writeErrors);
    };
    this.getWriteConcernError = function() {
        return last(bulkResult.writeConcernErrors);
    };
    this.tojson = function(indent, nolint) {
        return tojson(bulkResult, indent, nolint);
    };
    this.toString = function() {
        return "SingleWriteResult(" + tojson(bulkResult) + ")";
    };
    this.shellPrint = function() {
        return this.toString();
    };
    this.isOK = function() {
        return bulkResult.ok == 1;
    };
};

var BulkWriteResult = function(bulkResult) {
    defineCounts(this, bulkResult);
    this.getUpsertedIds = function() {
        return bulkResult.upserted;
    };
    this.getUpsertedIdAt = function(index) {
        return bulkResult.upserted[index];
    };
    this.getRawResponse = function() {
        return bulkResult;
    };
    this.hasWriteErrors = function() {
        return bulkResult.writeErrors.length > 0;
    };
    this.getWriteErrorCount = function() {
        return bulkResult.writeErrors.length;
    };
    this.getWriteErrorAt = function(index) {
        if (index < bulkResult.writeErrors.length)
            return bulkResult.writeErrors[index];
        return null;
    };
    this.getWriteErrors = function() {
        return bulkResult.writeErrors;
    };
    this.getWriteConcernError = function() {
        var errors = bulkResult.writeConcernErrors;
        if (errors.length == 0)
            return null;
        if (errors.length == 1)
            return errors[0];
        var messages = [];
        for (var i = 0; i < errors.length; i++)
            messages.push(errors[i].errmsg);
        return new WriteConcernError({code: WRITE_CONCERN_FAILED, errmsg: messages.join(" and ")});
    };
    this.tojson = function(indent, nolint) {
        return tojson(bulkResult, indent, nolint);
    };
    this.toString = function() {
        return "BulkWriteResult(" + this.tojson() + ")";
    };
    this.shellPrint = function() {
        return this.toString();
    };
    this.isOK = function() {
        return bulkResult.ok == 1;
    };
    this.toSingleResult = function() {
        return new SingleWriteResult(bulkResult);
    };
};

var Batch = function(batchType, originalZeroIndex) {
    this.originalZeroIndex = originalZeroIndex;
    this.batchType = batchType;
    this.operations = [];
    this.size = 0;
};

var LegacyOp = function(batchType, operation, index) {
    this.batchType = batchType;
    this.index = index;
    this.operation = operation;
};

// The write errors and the write concern error a getLastError reply tells
// of.
var extractGLEErrors = function(gleResponse) {
    var isOK = gleResponse.ok ? true : false;
    var err = gleResponse.err ? gleResponse.err : "";
    var errMsg = gleResponse.errmsg ? gleResponse.errmsg : "";
    var wNote = gleResponse.wnote ? gleResponse.wnote : "";
    var jNote = gleResponse.jnote ? gleResponse.jnote : "";
    var code = gleResponse.code ? gleResponse.code : 0;
    var timeout = gleResponse.wtimeout ? true : false;

    var extracted = {writeError: null, wcError: null};
    if (err == "norepl" || err == "noreplset") {
        extracted.wcError = {code: WRITE_CONCERN_FAILED, errmsg: errMsg || wNote || err};
    } else if (timeout) {
        extracted.wcError = {code: WRITE_CONCERN_FAILED, errmsg: errMsg || err, errInfo: {wtimeout: true}};
    } else if (code == 19900 || code == 16805 || code == 14330 || code == NOT_MASTER ||
               code == UNKNOWN_REPL_WRITE_CONCERN || code == WRITE_CONCERN_FAILED) {
        extracted.wcError = {code: code, errmsg: errMsg};
    } else if (!isOK) {
        throw Error("Unexpected error from getLastError: " + tojson(gleResponse));
    } else if (err != "") {
        extracted.writeError = {code: code == 0 ? UNKNOWN_ERROR : code, errmsg: err};
    } else if (jNote != "") {
        extracted.writeError = {code: WRITE_CONCERN_FAILED, errmsg: jNote};
    }
    return extracted;
};

var Bulk = function(collection, ordered, options) {
    options = options == null ? {} : options;
    var self = this;
    var coll = collection;
    var namespace = collection.getName();
    // Kept with the bulk; the write commands do not carry it.
    var maxTimeMS = options.maxTimeMS;
    var executed = false;
    var writeConcern = null;
    var currentOp;

    var bulkResult = {
        ok: 1,
        writeErrors: [],
        writeConcernErrors: [],
        nInserted: 0,
        nUpserted: 0,
        nUpdated: 0,
        nModified: 0,
        nRemoved: 0,
        upserted: []
    };

    var batches = [];
    var currentBatch = null;
    var currentIndex = 0;
    var currentBatchSize = 0;
    var currentBatchSizeBytes = 0;

    var finalizeBatch = function(newDocType) {
        batches.push(currentBatch);
        currentBatch = new Batch(newDocType, currentIndex);
        currentBatchSize = 0;
        currentBatchSizeBytes = 0;
    };

    // A batch closes when it reaches the operation or byte limit, or when
    // the type of operation changes; the operation that closes it starts the
    // next one, without counting in its totals.
    var addToOperationsList = function(docType, document) {
        if (Array.isArray(document))
            throw Error("operation passed in cannot be an Array");
        var bsonSize = Object.bsonsize(document);
        if (currentBatch == null)
            currentBatch = new Batch(docType, currentIndex);
        currentBatchSize += 1;
        currentBatchSizeBytes += bsonSize;
        if (currentBatchSize == MAX_OPERATIONS_PER_BATCH || currentBatchSizeBytes >= MAX_BATCH_BYTES ||
            currentBatch.batchType != docType)
            finalizeBatch(docType);
        currentBatch.operations.push(document);
        currentBatch.size = currentBatch.operations.length;
        currentIndex = currentIndex + 1;
    };

    var addUpdate = function(updateDocument, multi) {
        collection._validateUpdateDoc(updateDocument);
        var upsert = typeof currentOp.upsert == "boolean" ? currentOp.upsert : false;
        // An upsert applies to the one update it was asked for.
        delete currentOp.upsert;
        addToOperationsList(UPDATE, {q: currentOp.q, u: updateDocument, multi: multi, upsert: upsert});
    };

    var findOperations = {
        update: function(updateDocument) {
            addUpdate(updateDocument, true);
            return findOperations;
        },
        updateOne: function(updateDocument) {
            addUpdate(updateDocument, false);
            return findOperations;
        },
        replaceOne: function(updateDocument) {
            findOperations.updateOne(updateDocument);
        },
        upsert: function() {
            currentOp.upsert = true;
            return findOperations;
        },
        removeOne: function() {
            collection._validateRemoveDoc(currentOp.q);
            addToOperationsList(REMOVE, {q: currentOp.q, limit: 1});
        },
        remove: function() {
            collection._validateRemoveDoc(currentOp.q);
            addToOperationsList(REMOVE, {q: currentOp.q, limit: 0});
        }
    };

    this.insert = function(document) {
        if (!IndexCollPattern.test(coll.getName()))
            collection._validateForStorage(document);
        return addToOperationsList(INSERT, document);
    };

    this.find = function(selector) {
        currentOp = {q: selector};
        return findOperations;
    };

    var mergeBatchResults = function(batch, result) {
        if (ordered && result.writeConcernError &&
            (result.writeConcernError.code == 2 || result.writeConcernError.code == 75))
            throw Error("legacy batch failed, cannot aggregate results: " + result.writeConcernError.errmsg);

        if (batch.batchType == INSERT)
            bulkResult.nInserted = bulkResult.nInserted + result.n;
        if (batch.batchType == REMOVE)
            bulkResult.nRemoved = bulkResult.nRemoved + result.n;

        var nUpserted = 0;
        if (Array.isArray(result.upserted)) {
            nUpserted = result.upserted.length;
            for (var i = 0; i < result.upserted.length; i++) {
                bulkResult.upserted.push(
                    {index: result.upserted[i].index + batch.originalZeroIndex, _id: result.upserted[i]._id});
            }
        } else if (result.upserted) {
            nUpserted = 1;
            bulkResult.upserted.push({index: batch.originalZeroIndex, _id: result.upserted});
        }

        if (batch.batchType == UPDATE) {
            bulkResult.nUpserted = bulkResult.nUpserted + nUpserted;
            bulkResult.nUpdated = bulkResult.nUpdated + (result.n - nUpserted);
            bulkResult.nModified = bulkResult.nModified + (result.nModified || 0);
        }

        if (Array.isArray(result.writeErrors)) {
            for (var j = 0; j < result.writeErrors.length; j++) {
                var writeError = result.writeErrors[j];
                bulkResult.writeErrors.push(new WriteError({
                    index: batch.originalZeroIndex + writeError.index,
                    code: writeError.code,
                    errmsg: writeError.errmsg,
                    op: batch.operations[writeError.index]
                }));
            }
        }

        if (result.writeConcernError)
            bulkResult.writeConcernErrors.push(new WriteConcernError(result.writeConcernError));
    };

    var executeBatch = function(batch) {
        var cmd = null;
        if (batch.batchType == UPDATE) {
            cmd = {update: namespace, updates: batch.operations, ordered: ordered};
        } else if (batch.batchType == INSERT) {
            var documents = [];
            for (var i = 0; i < batch.operations.length; i++)
                documents.push(withId(batch.operations[i]));
            cmd = {insert: namespace, documents: documents, ordered: ordered};
        } else if (batch.batchType == REMOVE) {
            cmd = {delete: namespace, deletes: batch.operations, ordered: ordered};
        }
        var concern = writeConcernDocument(writeConcern);
        if (concern)
            cmd.writeConcern = concern;
        var result =
            collection.getDB().getTelvo().find(collection.getDB().getName() + ".$cmd", cmd, {}, -1, 0, 0, 0).next();
        if (result.ok == 0)
            throw Error("batch failed, cannot aggregate results: " + result.errmsg);
        mergeBatchResults(batch, result);
    };

    var executeLegacyOp = function(op) {
        var telvo = collection.getDB().getTelvo();
        var fullName = collection.getFullName();
        if (op.batchType == INSERT)
            telvo.insert(fullName, withId(op.operation), 0);
        else if (op.batchType == UPDATE)
            telvo.update(fullName, op.operation.q, op.operation.u, op.operation.upsert, op.operation.multi);
        else if (op.batchType == REMOVE)
            telvo.remove(fullName, op.operation.q, op.operation.limit == 1);
        return collection.getDB().runCommand({getlasterror: 1, w: 1});
    };

    var executeBatchWithLegacyOps = function(batch) {
        var batchResult = {n: 0, writeErrors: [], upserted: []};
        var extracted = null;
        for (var i = 0; i < batch.operations.length; i++) {
            var op = new LegacyOp(batch.batchType, batch.operations[i], i);
            var result = executeLegacyOp(op);
            extracted = extractGLEErrors(result);
            if (extracted.writeError) {
                batchResult.writeErrors.push({
                    index: op.index,
                    code: extracted.writeError.code,
                    errmsg: extracted.writeError.errmsg,
                    op: op.operation
                });
                if (ordered)
                    break;
            } else if (op.batchType == INSERT) {
                batchResult.n = batchResult.n + 1;
            } else if (op.batchType == UPDATE) {
                if (result.upserted) {
                    batchResult.n = batchResult.n + 1;
                    batchResult.upserted.push({index: op.index, _id: result.upserted});
                } else if (result.n) {
                    batchResult.n = batchResult.n + result.n;
                }
            } else if (op.batchType == REMOVE && result.n) {
                batchResult.n = batchResult.n + result.n;
            }
        }

        var failed = batchResult.writeErrors.length;
        if (failed == 0 || (!ordered && failed < batch.operations.length)) {
            // The bulk's write concern, asked once for the whole batch.
            collection.getDB().runCommand({resetError: 1});
            var gle = {getlasterror: 1};
            var concern = writeConcernDocument(writeConcern);
            if (concern) {
                if (concern.w != undefined)
                    gle.w = concern.w;
                if (concern.wtimeout)
                    gle.wtimeout = concern.wtimeout;
                if (concern.j)
                    gle.j = concern.j;
                if (concern.fsync)
                    gle.fsync = concern.fsync;
            }
            extracted = extractGLEErrors(collection.getDB().runCommand(gle));
        }

        if (extracted != null && extracted.wcError != null)
            bulkResult.writeConcernErrors.push(extracted.wcError);
        mergeBatchResults(batch, batchResult);
    };

    this.execute = function(_writeConcern) {
        if (executed)
            throw Error("batch cannot be re-executed");
        if (_writeConcern)
            writeConcern = _writeConcern;
        if (currentBatch != null)
            batches.push(currentBatch);
        currentBatch = null;

        var useWriteCommands = collection.getTelvo().useWriteCommands();
        for (var i = 0; i < batches.length; i++) {
            if (useWriteCommands)
                executeBatch(batches[i]);
            else
                executeBatchWithLegacyOps(batches[i]);
            if (bulkResult.writeErrors.length > 0 && ordered) {
                bulkResult.writeConcernErrors = [];
                break;
            }
        }
        executed = true;
        return new BulkWriteResult(bulkResult);
    };
};

// A scope without the native collection class has no connection to write
// through: it gets no bulk methods.
if (typeof DBCollection == "undefined")
    return;

DBCollection.prototype.initializeUnorderedBulkOp = function(options) {
    return new Bulk(this, false, options);
};

DBCollection.prototype.initializeOrderedBulkOp = function(options) {
    return new Bulk(this, true, options);
};

})();
