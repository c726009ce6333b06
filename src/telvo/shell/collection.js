// The script methods of the collection class DBCollection: queries, writes
// (bulk writes on connections that use write commands, the connection's
// legacy writes otherwise), index and administrative commands, and the
// MapReduceResult and PlanCache classes. Run last of the scripts of a
// connected scope, after batch_api.js.

if (typeof DBCollection == "undefined") {
    DBCollection = function(telvo, db, shortName, fullName) {
        this._telvo = telvo;
        this._db = db;
        this._shortName = shortName;
        this._fullName = fullName;
        this.verify();
    };
}

DBCollection.prototype.verify = function() {
    assert(this._fullName, "no fullName");
    assert(this._shortName, "no shortName");
    assert(this._db, "no db");
    assert.eq(this._fullName, this._db._name + "." + this._shortName, "name mismatch");
    assert(this._telvo, "no telvo in DBCollection");
};

DBCollection.prototype.getName = function() {
    return this._shortName;
};

DBCollection.prototype.help = function() {
    var shortName = this.getName();
    print("DBCollection help");
    print("\tdb." + shortName + ".find().help() - show DBCursor help");
    print("\tdb." + shortName + ".count()");
    print("\tdb." + shortName + ".copyTo(newColl) - duplicates collection by copying all documents to newColl; no indexes are copied.");
    print("\tdb." + shortName + ".convertToCapped(maxBytes) - calls {convertToCapped:'" + shortName + "', size:maxBytes}} command");
    print("\tdb." + shortName + ".dataSize()");
    print("\tdb." + shortName + ".distinct( key ) - e.g. db." + shortName + ".distinct( 'x' )");
    print("\tdb." + shortName + ".drop() drop the collection");
    print("\tdb." + shortName + ".dropIndex(index) - e.g. db." + shortName + ".dropIndex( \"indexName\" ) or db." + shortName + ".dropIndex( { \"indexKey\" : 1 } )");
    print("\tdb." + shortName + ".dropIndexes()");
    print("\tdb." + shortName + ".ensureIndex(keypattern[,options]) - options is an object with these possible fields: name, unique, dropDups");
    print("\tdb." + shortName + ".reIndex()");
    print("\tdb." + shortName + ".find([query],[fields]) - query is an optional query filter. fields is optional set of fields to return.");
    print("\t                                              e.g. db." + shortName + ".find( {x:77} , {name:1, x:1} )");
    print("\tdb." + shortName + ".find(...).count()");
    print("\tdb." + shortName + ".find(...).limit(n)");
    print("\tdb." + shortName + ".find(...).skip(n)");
    print("\tdb." + shortName + ".find(...).sort(...)");
    print("\tdb." + shortName + ".findOne([query])");
    print("\tdb." + shortName + ".findAndModify( { update : ... , remove : bool [, query: {}, sort: {}, 'new': false] } )");
    print("\tdb." + shortName + ".getDB() get DB object associated with collection");
    print("\tdb." + shortName + ".getPlanCache() get query plan cache associated with collection");
    print("\tdb." + shortName + ".getIndexes()");
    print("\tdb." + shortName + ".group( { key : ..., initial: ..., reduce : ...[, cond: ...] } )");
    print("\tdb." + shortName + ".insert(obj)");
    print("\tdb." + shortName + ".mapReduce( mapFunction , reduceFunction , <optional params> )");
    print("\tdb." + shortName + ".aggregate( [pipeline], <optional params> ) - performs an aggregation on a collection; returns a cursor");
    print("\tdb." + shortName + ".remove(query)");
    print("\tdb." + shortName + ".renameCollection( newName , <dropTarget> ) renames the collection.");
    print("\tdb." + shortName + ".runCommand( name , <options> ) runs a db command with the given name where the first param is the collection name");
    print("\tdb." + shortName + ".save(obj)");
    print("\tdb." + shortName + ".stats()");
    print("\tdb." + shortName + ".storageSize() - includes free space allocated to this collection");
    print("\tdb." + shortName + ".totalIndexSize() - size in bytes of all the indexes");
    print("\tdb." + shortName + ".totalSize() - storage allocated for all data and indexes");
    print("\tdb." + shortName + ".update(query, object[, upsert_bool, multi_bool]) - instead of two flags, you can pass an object with fields: upsert, multi");
    print("\tdb." + shortName + ".validate( <full> ) - SLOW");
    print("\tdb." + shortName + ".getShardVersion() - only for use with sharding");
    print("\tdb." + shortName + ".getShardDistribution() - prints statistics about data distribution in the cluster");
    print("\tdb." + shortName + ".getSplitKeysForChunks( <maxChunkSize> ) - calculates split points over all chunks and returns splitter function");
    return __magicNoPrint;
};

DBCollection.prototype.getFullName = function() {
    return this._fullName;
};

DBCollection.prototype.getTelvo = function() {
    return this._db.getTelvo();
};

DBCollection.prototype.getDB = function() {
    return this._db;
};

DBCollection.prototype._dbCommand = function(cmd, params) {
    if (typeof cmd == "object")
        return this._db._dbCommand(cmd);
    var c = {};
    c[cmd] = this.getName();
    if (params)
        Object.extend(c, params);
    return this._db._dbCommand(c);
};

DBCollection.prototype.runCommand = DBCollection.prototype._dbCommand;

// The query document of a find, remove or count argument. A text stands
// only for an id of 24 hexadecimal digits: any other text is refused, never
// run as server-side code.
DBCollection.prototype._massageObject = function(q) {
    if (!q)
        return {};
    var type = typeof q;
    if (type == "function")
        return {$where: q};
    if (q.isObjectId)
        return {_id: q};
    if (type == "object")
        return q;
    if (type == "string") {
        if (q.length == 24 && /^[0-9a-fA-F]{24}$/.test(q))
            return {_id: q};
        throw Error("a text query must be an id of 24 hexadecimal digits, not " + tojson(q) +
                    "; pass server-side code as a function");
    }
    throw "don't know how to massage : " + type;
};

DBCollection.prototype._validateObject = function(o) {
    if (this.getTelvo()._skipValidation)
        return;
    if (typeof o != "object")
        throw "attempted to save a " + typeof o + " value.  document expected.";
    if (o._ensureSpecial && o._checkModify)
        throw "can't save a DBQuery object";
};

DBCollection._allowedFields = {$id: 1, $ref: 1, $db: 1};

DBCollection.prototype._validateForStorage = function(o) {
    if (this.getTelvo()._skipValidation)
        return;
    this._validateObject(o);
    for (var k in o) {
        if (k.indexOf(".") >= 0)
            throw "can't have . in field names [" + k + "]";
        if (k.indexOf("$") == 0 && !DBCollection._allowedFields[k])
            throw "field names cannot start with $ [" + k + "]";
        if (o[k] !== null && typeof o[k] === "object")
            this._validateForStorage(o[k]);
    }
};

DBCollection.prototype._validateUpdateDoc = function(doc) {
    if (this.getTelvo()._skipValidation)
        return;
    var firstKey = null;
    for (var key in doc) {
        firstKey = key;
        break;
    }
    if (firstKey != null && firstKey[0] == "$")
        this._validateObject(doc);
    else
        this._validateForStorage(doc);
};

DBCollection.prototype._validateRemoveDoc = function(doc) {
    if (this.getTelvo()._skipValidation)
        return;
    for (var k in doc) {
        if (k == "_id" && typeof doc[k] == "undefined")
            throw new Error("can't have _id set to undefined in a remove expression");
    }
};

DBCollection.prototype.find = function(query, fields, limit, skip, batchSize, options) {
    var cursor = new DBQuery(this._telvo, this._db, this, this._fullName, this._massageObject(query), fields, limit,
                             skip, batchSize, options || this.getQueryOptions());
    var connObj = this.getTelvo();
    var readPrefMode = connObj.getReadPrefMode();
    if (readPrefMode != null)
        cursor.readPref(readPrefMode, connObj.getReadPrefTagSet());
    return cursor;
};

DBCollection.prototype.findOne = function(query, fields, options) {
    var cursor = this.find(query, fields, -1, 0, 0, options);
    if (!cursor.hasNext())
        return null;
    var ret = cursor.next();
    if (cursor.hasNext())
        throw "findOne has more than 1 result!";
    if (ret.$err)
        throw "error " + tojson(ret);
    return ret;
};

DBCollection.prototype.insert = function(obj, options, _allow_dot) {
    if (!obj)
        throw "no object passed to insert!";
    if (options === undefined)
        options = 0;
    var startTime = (typeof _verboseShell === "undefined" || !_verboseShell) ? 0 : new Date().getTime();
    var result = undefined;
    if (this.getTelvo().useWriteCommands()) {
        // Bit 0 of the options: continue after a failed document.
        var bulk = (options & 1) ? this.initializeUnorderedBulkOp() : this.initializeOrderedBulkOp();
        var isMultiInsert = Array.isArray(obj);
        if (isMultiInsert) {
            obj.forEach(function(doc) {
                bulk.insert(doc);
            });
        } else {
            bulk.insert(obj);
        }
        try {
            result = bulk.execute(this.getTelvo().getWriteConcern());
            if (!isMultiInsert)
                result = result.toSingleResult();
        } catch (ex) {
            throw ex;
        }
    } else {
        if (!_allow_dot)
            this._validateForStorage(obj);
        if (typeof obj._id == "undefined" && !Array.isArray(obj)) {
            var tmp = obj;
            obj = {_id: new ObjectId()};
            for (var key in tmp)
                obj[key] = tmp[key];
        }
        this.getTelvo().insert(this._fullName, obj, options);
    }
    this._lastID = obj._id;
    this._printExtraInfo("Inserted", startTime);
    return result;
};

DBCollection.prototype.remove = function(t, justOne) {
    var query = this._massageObject(t);
    var startTime = (typeof _verboseShell === "undefined" || !_verboseShell) ? 0 : new Date().getTime();
    var result = undefined;
    if (this.getTelvo().useWriteCommands()) {
        var bulk = this.initializeOrderedBulkOp();
        var removeOp = bulk.find(query);
        if (justOne)
            removeOp.removeOne();
        else
            removeOp.remove();
        result = bulk.execute(this.getTelvo().getWriteConcern()).toSingleResult();
    } else {
        this._validateRemoveDoc(t);
        this.getTelvo().remove(this._fullName, query, justOne ? true : false);
    }
    this._printExtraInfo("Removed", startTime);
    return result;
};

DBCollection.prototype.update = function(query, obj, upsert, multi) {
    assert(query, "need a query");
    assert(obj, "need an object");
    if (typeof upsert === "object") {
        assert(multi === undefined,
               "Fourth argument must be empty when specifying upsert and multi with an object.");
        var opts = upsert;
        multi = opts.multi;
        upsert = opts.upsert;
    }
    var startTime = (typeof _verboseShell === "undefined" || !_verboseShell) ? 0 : new Date().getTime();
    var result = undefined;
    if (this.getTelvo().useWriteCommands()) {
        var bulk = this.initializeOrderedBulkOp();
        var updateOp = bulk.find(query);
        if (upsert)
            updateOp = updateOp.upsert();
        if (multi)
            updateOp.update(obj);
        else
            updateOp.updateOne(obj);
        result = bulk.execute(this.getTelvo().getWriteConcern()).toSingleResult();
    } else {
        this._validateUpdateDoc(obj);
        this.getTelvo().update(this._fullName, query, obj, upsert ? true : false, multi ? true : false);
    }
    this._printExtraInfo("Updated", startTime);
    return result;
};

DBCollection.prototype._printExtraInfo = function(action, startTime) {
    if (typeof _verboseShell === "undefined" || !_verboseShell) {
        __callLastError = true;
        return;
    }
    // Reports the outcome of the last write.
    var res = this._db.getLastErrorCmd(1);
    if (res) {
        if (res.err != undefined && res.err != null) {
            print(res.err);
            return;
        }
        var info = action + " ";
        if (action == "Inserted")
            info += 1;
        else
            info += res.n;
        if (typeof res.updatedExisting !== "undefined")
            info += " " + (res.updatedExisting ? "existing" : "new");
        info += " record(s)";
        var time = new Date().getTime() - startTime;
        info += " in " + time + "ms";
        print(info);
    }
};

DBCollection.prototype.save = function(obj) {
    if (obj == null)
        throw "can't save a null";
    if (typeof obj == "number" || typeof obj == "string")
        throw "can't save a number or string";
    if (typeof obj._id == "undefined") {
        obj._id = new ObjectId();
        return this.insert(obj);
    }
    return this.update({_id: obj._id}, obj, true);
};

DBCollection.prototype._genIndexName = function(keys) {
    var name = "";
    for (var k in keys) {
        var v = keys[k];
        if (typeof v == "function")
            continue;
        if (name.length > 0)
            name += "_";
        name += k + "_";
        name += v;
    }
    return name;
};

DBCollection.prototype._indexSpec = function(keys, options) {
    var ret = {ns: this._fullName, key: keys, name: this._genIndexName(keys)};
    if (!options) {
        // Nothing more.
    } else if (typeof options == "string") {
        ret.name = options;
    } else if (typeof options == "boolean") {
        ret.unique = true;
    } else if (typeof options == "object") {
        if (options.length) {
            var nb = 0;
            for (var i = 0; i < options.length; i++) {
                if (typeof options[i] == "string") {
                    ret.name = options[i];
                } else if (typeof options[i] == "boolean") {
                    if (options[i]) {
                        if (nb == 0)
                            ret.unique = true;
                        if (nb == 1)
                            ret.dropDups = true;
                    }
                    nb++;
                }
            }
        } else {
            Object.extend(ret, options);
        }
    } else {
        throw "can't handle: " + typeof options;
    }
    return ret;
};

DBCollection.prototype.createIndex = function(keys, options) {
    var o = this._indexSpec(keys, options);
    if (this.getTelvo().useWriteCommands()) {
        delete o.ns;
        return this._db.runCommand({createIndexes: this.getName(), indexes: [o]});
    }
    this._db.getCollection("system.indexes").insert(o, 0, true);
};

DBCollection.prototype.ensureIndex = function(keys, options) {
    var result = this.createIndex(keys, options);
    if (this.getTelvo().useWriteCommands())
        return result;
    var err = this.getDB().getLastErrorObj();
    if (err.err)
        return err;
    // A legacy index build that succeeded returns nothing.
};

DBCollection.prototype.reIndex = function() {
    return this._db.runCommand({reIndex: this.getName()});
};

DBCollection.prototype.dropIndexes = function() {
    if (arguments.length)
        throw "dropIndexes doesn't take arguments";
    var res = this._db.runCommand({deleteIndexes: this.getName(), index: "*"});
    assert(res, "no result from dropIndex result");
    if (res.ok)
        return res;
    if (res.errmsg.match(/not found/))
        return res;
    throw "error dropping indexes : " + tojson(res);
};

DBCollection.prototype.drop = function() {
    if (arguments.length > 0)
        throw "drop takes no argument";
    var ret = this._db.runCommand({drop: this.getName()});
    if (!ret.ok) {
        if (ret.errmsg == "ns not found")
            return false;
        throw "drop failed: " + tojson(ret);
    }
    return true;
};

DBCollection.prototype.findAndModify = function(args) {
    var cmd = {findandmodify: this.getName()};
    for (var key in args)
        cmd[key] = args[key];
    var ret = this._db.runCommand(cmd);
    if (!ret.ok) {
        if (ret.errmsg == "No matching object found")
            return null;
        throw "findAndModifyFailed failed: " + tojson(ret);
    }
    return ret.value;
};

DBCollection.prototype.renameCollection = function(newName, dropTarget) {
    return this._db._adminCommand({
        renameCollection: this._fullName,
        to: this._db._name + "." + newName,
        dropTarget: dropTarget
    });
};

DBCollection.prototype.validate = function(full) {
    var cmd = {validate: this.getName()};
    if (typeof full == "object")
        Object.extend(cmd, full);
    else
        cmd.full = full;
    var res = this._db.runCommand(cmd);
    if (typeof res.valid == "undefined") {
        // Older servers report only a text.
        res.valid = false;
        var raw = res.result || res.raw;
        if (raw) {
            var str = "-" + tojson(raw);
            res.valid = !(str.match(/exception/) || str.match(/corrupt/));
            var p = /lastExtentSize:(\d+)/;
            var r = p.exec(str);
            if (r)
                res.lastExtentSize = Number(r[1]);
        }
    }
    return res;
};

(function() {
// Runs the storage-details command, printing a hint when the server does not
// offer it.
function storageDetails(collection, analyze, opt) {
    var cmd = {storageDetails: collection.getName(), analyze: analyze};
    if (typeof opt == "object")
        Object.extend(cmd, opt);
    var res = collection._db.runCommand(cmd);
    if (!res.ok && res.errmsg && res.errmsg.indexOf("no such") >= 0)
        print("this command requires starting the server with --enableExperimentalStorageDetailsCmd");
    return res;
}

// Prints one line per extent and, when the reply has slices, one bar of 70
// characters per slice, filled to the ratio that ratioOf gives.
function printStorageBars(res, describe, ratioOf) {
    if (!res.ok)
        return;
    var extents = res.extents || [res];
    for (var i = 0; i < extents.length; i++) {
        var extent = extents[i];
        print("extent " + i + ": " + describe(extent));
        if (!extent.slices)
            continue;
        for (var j = 0; j < extent.slices.length; j++) {
            var ratio = ratioOf(extent.slices[j]) || 0;
            print("\t" + j + "\t" + _barFormat([[ratio, "="]], 70) + " " + (ratio * 100).toFixed(1) + "%");
        }
    }
}

DBCollection.prototype.diskStorageStats = function(opt) {
    var res = storageDetails(this, "diskStorage", opt);
    printStorageBars(res, function(e) {
        return "records " + e.numEntries + " bsonBytes " + e.bsonBytes + " recBytes " + e.recBytes +
               " onDiskBytes " + e.onDiskBytes;
    }, function(slice) {
        return slice.onDiskBytes ? slice.bsonBytes / slice.onDiskBytes : 0;
    });
    return res;
};

DBCollection.prototype.getDiskStorageStats = function(opt) {
    return storageDetails(this, "diskStorage", opt);
};

DBCollection.prototype.pagesInRAM = function(opt) {
    var res = storageDetails(this, "pagesInRAM", opt);
    printStorageBars(res, function(e) {
        return "inMem " + e.inMem;
    }, function(slice) {
        return typeof slice == "number" ? slice : slice.inMem;
    });
    return res;
};

DBCollection.prototype.getPagesInRAM = function(opt) {
    return storageDetails(this, "pagesInRAM", opt);
};
})();

DBCollection.prototype.indexStats = function(params, detailed) {
    var stats = this.getIndexStats(params, detailed);
    if (!stats.ok) {
        print("error executing indexStats command: " + tojson(stats));
        return;
    }
    print("-- index \"" + stats.name + "\" --");
    print("  version " + stats.version + " | key pattern " + tojsononeline(stats.keyPattern) +
          (stats.isIdIndex ? " [id index]" : "") + " | storage namespace \"" + stats.storageNs + "\"");
    print("  " + stats.depth + " deep, bucket body is " + stats.bucketBodyBytes + " bytes");
    print();
    // A box plot of a distribution: the quantiles 0.02, 0.25, 0.5, 0.75 and
    // 0.98 drawn over the line, the average and deviation after it.
    var boxPlot = function(dist, width) {
        var q = dist.quantiles || {};
        var line = [];
        for (var i = 0; i < width; i++)
            line.push(" ");
        var place = function(value, mark) {
            if (value == undefined)
                return;
            var pos = Math.max(0, Math.min(width - 1, Math.round(value * (width - 1))));
            line[pos] = mark;
        };
        place(q["0.02"], "\u2500");
        place(q["0.25"], "\u2502");
        place(q["0.5"], "\u2588");
        place(q["0.75"], "\u2502");
        place(q["0.98"], "\u2500");
        return line.join("") + "  avg " + (dist.mean == undefined ? "?" : dist.mean.toFixed(3)) + " dev " +
               (dist.stddev == undefined ? "?" : dist.stddev.toFixed(3));
    };
    var perLevel = stats.perLevel || [];
    for (var d = 0; d < perLevel.length; d++) {
        var level = perLevel[d];
        print("  -- depth " + d + " --");
        print("     buckets " + level.numBuckets + " @ " + boxPlot(level.fillRatio || {}, 40));
        if (detailed && level.keyCount)
            print("     keys    " + boxPlot(level.keyCount, 40));
    }
};

DBCollection.prototype.getIndexStats = function(params, detailed) {
    var cmd = {indexStats: this.getName()};
    if (typeof params == "object")
        Object.extend(cmd, params);
    if (detailed)
        cmd.expandNodes = detailed;
    return this._db.runCommand(cmd);
};

DBCollection.prototype.getShardVersion = function() {
    return this._db._adminCommand({getShardVersion: this._fullName});
};

DBCollection.prototype.getIndexes = function() {
    return this.getDB().getCollection("system.indexes").find({ns: this.getFullName()}).toArray();
};

DBCollection.prototype.getIndices = DBCollection.prototype.getIndexes;
DBCollection.prototype.getIndexSpecs = DBCollection.prototype.getIndexes;

DBCollection.prototype.getIndexKeys = function() {
    return this.getIndexes().map(function(i) {
        return i.key;
    });
};

DBCollection.prototype.count = function(x) {
    return this.find(x).count();
};

DBCollection.prototype.clean = function() {
    return this._dbCommand({clean: this.getName()});
};

DBCollection.prototype.dropIndex = function(index) {
    assert(index, "need to specify index to dropIndex");
    return this._dbCommand({deleteIndexes: this.getName(), index: index});
};

DBCollection.prototype.copyTo = function(newName) {
    return this.getDB().eval(function(collName, newName) {
        var from = db[collName];
        var to = db[newName];
        to.ensureIndex({_id: 1});
        var count = 0;
        var cursor = from.find();
        while (cursor.hasNext()) {
            var o = cursor.next();
            count++;
            to.save(o);
        }
        return count;
    }, this.getName(), newName);
};

DBCollection.prototype.getCollection = function(subName) {
    return this._db.getCollection(this._shortName + "." + subName);
};

DBCollection.prototype.stats = function(scale) {
    return this._db.runCommand({collstats: this._shortName, scale: scale});
};

DBCollection.prototype.dataSize = function() {
    return this.stats().size;
};

DBCollection.prototype.storageSize = function() {
    return this.stats().storageSize;
};

DBCollection.prototype.totalIndexSize = function(verbose) {
    var stats = this.stats();
    if (verbose) {
        for (var ns in stats.indexSizes)
            print(ns + "\t" + stats.indexSizes[ns]);
    }
    return stats.totalIndexSize;
};

DBCollection.prototype.totalSize = function() {
    var total = this.storageSize();
    var mydb = this._db;
    var shortName = this._shortName;
    this.getIndexes().forEach(function(spec) {
        var coll = mydb.getCollection(shortName + ".$" + spec.name);
        total += coll.dataSize();
    });
    return total;
};

DBCollection.prototype.convertToCapped = function(bytes) {
    if (!bytes)
        throw "have to specify # of bytes";
    return this._dbCommand({convertToCapped: this._shortName, size: bytes});
};

DBCollection.prototype.exists = function() {
    return this._db.system.namespaces.findOne({name: this._fullName});
};

DBCollection.prototype.isCapped = function() {
    var e = this.exists();
    return (e && e.options && e.options.capped) ? true : false;
};

DBCollection.prototype._distinct = function(keyString, query) {
    return this._dbCommand({distinct: this._shortName, key: keyString, query: query || {}});
};

DBCollection.prototype.distinct = function(keyString, query) {
    var res = this._distinct(keyString, query);
    if (!res.ok)
        throw "distinct failed: " + tojson(res);
    return res.values;
};

DBCollection.prototype.aggregate = function(pipeline, extraOpts) {
    if (!(pipeline instanceof Array)) {
        // The stages were passed as separate arguments.
        pipeline = Array.prototype.slice.call(arguments);
        extraOpts = {};
    }
    if (extraOpts === undefined)
        extraOpts = {};

    var cmd = {pipeline: pipeline};
    Object.extend(cmd, extraOpts);
    if (!("cursor" in cmd))
        cmd.cursor = {};

    var res = this.runCommand("aggregate", cmd);
    if (!res.ok && (res.code == 17020 || res.errmsg == "unrecognized field \"cursor") && !("cursor" in extraOpts)) {
        // The server answers without a cursor: its result array becomes
        // the first batch of an empty cursor.
        delete cmd.cursor;
        res = this.runCommand("aggregate", cmd);
        if ("result" in res && !("cursor" in res))
            res.cursor = {ns: "", id: NumberLong(0), firstBatch: res.result};
    }
    assert.commandWorked(res, "aggregate failed");
    if ("cursor" in res)
        return new DBCommandCursor(this._telvo, res);
    return res;
};

DBCollection.prototype.group = function(params) {
    params.ns = this._shortName;
    return this._db.group(params);
};

DBCollection.prototype.groupcmd = function(params) {
    params.ns = this._shortName;
    return this._db.groupcmd(params);
};

MapReduceResult = function(db, o) {
    Object.extend(this, o);
    this._o = o;
    this._keys = Object.keySet(o);
    this._db = db;
    if (this.result != null)
        this._coll = this._db.getCollection(this.result);
};

MapReduceResult.prototype._simpleKeys = function() {
    return this._o;
};

MapReduceResult.prototype.find = function() {
    if (this.results)
        return this.results;
    return DBCollection.prototype.find.apply(this._coll, arguments);
};

MapReduceResult.prototype.drop = function() {
    if (this._coll)
        return this._coll.drop();
};

MapReduceResult.prototype.convertToSingleObject = function() {
    var z = {};
    var it = this.results != null ? this.results : this._coll.find();
    it.forEach(function(a) {
        z[a._id] = a.value;
    });
    return z;
};

DBCollection.prototype.convertToSingleObject = function(valueField) {
    var z = {};
    this.find().forEach(function(a) {
        z[a._id] = a[valueField];
    });
    return z;
};

DBCollection.prototype.mapReduce = function(map, reduce, optionsOrOutString) {
    var c = {mapreduce: this._shortName, map: map, reduce: reduce};
    assert(optionsOrOutString, "need to supply an optionsOrOutString");
    if (typeof optionsOrOutString == "string")
        c["out"] = optionsOrOutString;
    else
        Object.extend(c, optionsOrOutString);
    var raw = this._db.runCommand(c);
    if (!raw.ok) {
        __mrerror__ = raw;
        throw "map reduce failed:" + tojson(raw);
    }
    return new MapReduceResult(this._db, raw);
};

DBCollection.prototype.toString = function() {
    return this.getFullName();
};

DBCollection.prototype.tojson = DBCollection.prototype.toString;

DBCollection.prototype.shellPrint = DBCollection.prototype.toString;

DBCollection.autocomplete = function(obj) {
    var colls = DB.autocomplete(obj.getDB());
    var ret = [];
    for (var i = 0; i < colls.length; i++) {
        var c = colls[i];
        if (c.length <= obj.getName().length)
            continue;
        if (c.slice(0, obj.getName().length + 1) != obj.getName() + ".")
            continue;
        ret.push(c.slice(obj.getName().length + 1));
    }
    return ret;
};

DBCollection.prototype.getShardDistribution = function() {
    var stats = this.stats();
    if (!stats.sharded) {
        print("Collection " + this + " is not sharded.");
        return;
    }
    var config = this.getDB().getSiblingDB("config");
    var numChunks = 0;
    for (var shard in stats.shards) {
        var shardDoc = config.shards.findOne({_id: shard});
        print("\nShard " + shard + " at " + shardDoc.host);
        var shardStats = stats.shards[shard];
        var chunks = config.chunks.find({_id: sh._collRE(this), shard: shard}).toArray();
        numChunks += chunks.length;
        var estChunkData = chunks.length == 0 ? 0 : shardStats.size / chunks.length;
        var estChunkCount = chunks.length == 0 ? 0 : Math.floor(shardStats.count / chunks.length);
        print(" data : " + sh._dataFormat(shardStats.size) + " docs : " + shardStats.count + " chunks : " +
              chunks.length);
        print(" estimated data per chunk : " + sh._dataFormat(estChunkData));
        print(" estimated docs per chunk : " + estChunkCount);
    }
    print("\nTotals");
    print(" data : " + sh._dataFormat(stats.size) + " docs : " + stats.count + " chunks : " + numChunks);
    for (var shardName in stats.shards) {
        var s = stats.shards[shardName];
        var estDataPercent = Math.floor(s.size / stats.size * 10000) / 100;
        var estDocPercent = Math.floor(s.count / stats.count * 10000) / 100;
        print(" Shard " + shardName + " contains " + estDataPercent + "% data, " + estDocPercent + "% docs in cluster, " +
              "avg obj size on shard : " + sh._dataFormat(s.count == 0 ? 0 : s.size / s.count));
    }
    print("\n");
};

DBCollection.prototype.getSplitKeysForChunks = function(chunkSize) {
    var stats = this.stats();
    if (!stats.sharded) {
        print("Collection " + this + " is not sharded.");
        return;
    }
    var config = this.getDB().getSiblingDB("config");
    if (!chunkSize) {
        var setting = config.settings.findOne({_id: "chunksize"});
        chunkSize = setting ? setting.value : 64;
        print("Chunk size not set, using default of " + chunkSize + "MB");
    } else {
        print("Using chunk size of " + chunkSize + "MB");
    }
    var shardDocs = config.shards.find().toArray();
    var allSplitPoints = {};
    var numSplits = 0;
    for (var i = 0; i < shardDocs.length; i++) {
        var shardDoc = shardDocs[i];
        var shard = shardDoc._id;
        var host = shardDoc.host;
        var sconn = new Telvo(host);
        var chunks = config.chunks.find({_id: sh._collRE(this), shard: shard}).toArray();
        print("\nGetting split points for chunks on shard " + shard + " at " + host);
        var splitPoints = [];
        for (var j = 0; j < chunks.length; j++) {
            var chunk = chunks[j];
            var result = sconn.getDB("admin").runCommand(
                {splitVector: this + "", min: chunk.min, max: chunk.max, maxChunkSize: chunkSize});
            if (!result.ok) {
                print(" Had trouble getting split keys for chunk " + sh._pchunk(chunk) + " :\n");
                printjson(result);
            } else {
                splitPoints = splitPoints.concat(result.splitKeys);
                if (result.splitKeys.length > 0)
                    print(" Added " + result.splitKeys.length + " split points for chunk " + sh._pchunk(chunk));
            }
        }
        print("Total splits for shard " + shard + " : " + splitPoints.length);
        numSplits += splitPoints.length;
        allSplitPoints[shard] = splitPoints;
    }
    var coll = this;
    var splitFunction = function() {
        sh.stopBalancer();
        print("Waiting for balancer to stop...");
        sleep(30000);
        for (var shard in allSplitPoints) {
            for (var i = 0; i < allSplitPoints[shard].length; i++) {
                var splitKey = allSplitPoints[shard][i];
                print("Splitting at " + tojson(splitKey));
                printjson(coll.getDB().getSiblingDB("admin").runCommand({split: coll + "", middle: splitKey}));
            }
        }
        sh.startBalancer();
    };
    splitFunction.getSplitPoints = function() {
        return allSplitPoints;
    };
    print("\nGenerated " + numSplits + " split keys, run output function to perform splits.\n");
    return splitFunction;
};

DBCollection.prototype.setSlaveOk = function(value) {
    if (value == undefined)
        value = true;
    this._slaveOk = value;
};

DBCollection.prototype.getSlaveOk = function() {
    if (this._slaveOk != undefined)
        return this._slaveOk;
    return this._db.getSlaveOk();
};

DBCollection.prototype.getQueryOptions = function() {
    var options = 0;
    if (this.getSlaveOk())
        options |= 4;
    return options;
};

DBCollection.prototype.getPlanCache = function() {
    return new PlanCache(this);
};

PlanCache = function(collection) {
    this._collection = collection;
};

PlanCache.prototype.getName = function() {
    return this._collection.getName();
};

PlanCache.prototype.toString = function() {
    return "PlanCache for collection " + this.getName() + '. Type help() for more info.';
};

PlanCache.prototype.shellPrint = PlanCache.prototype.toString;

PlanCache.prototype.help = function() {
    var shortName = this.getName();
    print("PlanCache help");
    print("\tdb." + shortName + ".getPlanCache().help() - show PlanCache help");
    print("\tdb." + shortName + ".getPlanCache().listQueryShapes() - displays all query shapes in a collection");
    print("\tdb." + shortName + ".getPlanCache().clear() - drops all cached queries in a collection");
    print("\tdb." + shortName + ".getPlanCache().clearPlansByQuery(query[, projection, sort]) - drops query shape from plan cache");
    print("\tdb." + shortName + ".getPlanCache().getPlansByQuery(query[, projection, sort]) - displays the cached plans for a query shape");
    return __magicNoPrint;
};

PlanCache.prototype._parseQueryShape = function(query, projection, sort) {
    if (query == undefined)
        throw new Error("required parameter query missing");
    return {query: query, projection: projection == undefined ? {} : projection, sort: sort == undefined ? {} : sort};
};

PlanCache.prototype._runCommandThrowOnError = function(cmd, params) {
    var res = this._collection.runCommand(cmd, params);
    if (!res.ok)
        throw new Error(res.errmsg);
    return res;
};

PlanCache.prototype.listQueryShapes = function() {
    return this._runCommandThrowOnError("planCacheListQueryShapes", {}).shapes;
};

PlanCache.prototype.clear = function() {
    this._runCommandThrowOnError("planCacheClear", {});
};

PlanCache.prototype.getPlansByQuery = function(query, projection, sort) {
    return this._runCommandThrowOnError("planCacheListPlans", this._parseQueryShape(query, projection, sort)).plans;
};

PlanCache.prototype.clearPlansByQuery = function(query, projection, sort) {
    this._runCommandThrowOnError("planCacheDrop", this._parseQueryShape(query, projection, sort));
};
