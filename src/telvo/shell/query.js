// The script methods of the query class DBQuery, a query that runs at its
// first read (one call of the connection's find) and reads through the
// returned cursor, and DBCommandCursor, a cursor over a command's first
// batch and its server cursor. Run in a connected scope after mr.js.

if (typeof DBQuery == "undefined") {
    DBQuery = function(telvo, db, collection, ns, query, fields, limit, skip, batchSize, options) {
        this._telvo = telvo;
        this._db = db;
        this._collection = collection;
        this._ns = ns;
        this._query = query || {};
        this._fields = fields;
        this._limit = limit || 0;
        this._skip = skip || 0;
        this._batchSize = batchSize || 0;
        this._options = options || 0;
        this._cursor = null;
        this._numReturned = 0;
        this._special = false;
        this._prettyShell = false;
    };
    print("DBQuery probably won't have array access ");
}

DBQuery.prototype.help = function() {
    print("find() modifiers");
    print("\t.sort( {...} )");
    print("\t.limit( n )");
    print("\t.skip( n )");
    print("\t.count(applySkipLimit) - total # of objects matching query. by default ignores skip,limit");
    print("\t.size() - total # of objects cursor would return, honors skip,limit");
    print("\t.explain([verbose])");
    print("\t.hint(...)");
    print("\t.addOption(n) - adds op_query options -- see wire protocol");
    print("\t._addSpecial(name, value) - adds a query modifier");
    print("\t.batchSize(n) - sets the number of docs to return per getMore");
    print("\t.showDiskLoc() - adds a $diskLoc field to each returned object");
    print("\t.min(idxDoc)");
    print("\t.max(idxDoc)");
    print("\t.comment(comment)");
    print("\t.snapshot()");
    print("\t.readPref(mode, tagset)");
    print("\nCursor methods");
    DBCommandCursor.prototype._printCursorMethods();
};

DBQuery.prototype.clone = function() {
    var q = new DBQuery(this._telvo, this._db, this._collection, this._ns, this._query, this._fields, this._limit,
                        this._skip, this._batchSize, this._options);
    q._special = this._special;
    return q;
};

DBQuery.prototype._ensureSpecial = function() {
    if (this._special)
        return;
    this._query = {query: this._query};
    this._special = true;
};

DBQuery.prototype._checkModify = function() {
    if (this._cursor)
        throw "query already executed";
};

DBQuery.prototype._exec = function() {
    if (!this._cursor) {
        assert.eq(0, this._numReturned);
        this._cursor = this._telvo.find(this._ns, this._query, this._fields, this._limit, this._skip,
                                        this._batchSize, this._options);
        this._cursorSeen = 0;
    }
    return this._cursor;
};

DBQuery.prototype.limit = function(limit) {
    this._checkModify();
    this._limit = limit;
    return this;
};

DBQuery.prototype.batchSize = function(batchSize) {
    this._checkModify();
    this._batchSize = batchSize;
    return this;
};

DBQuery.prototype.addOption = function(option) {
    this._options |= option;
    return this;
};

DBQuery.prototype.skip = function(skip) {
    this._checkModify();
    this._skip = skip;
    return this;
};

DBQuery.prototype.hasNext = function() {
    this._exec();
    if (this._limit > 0 && this._cursorSeen >= this._limit)
        return false;
    var o = this._cursor.hasNext();
    return o;
};

DBQuery.prototype.next = function() {
    this._exec();
    var o = this._cursor.hasNext();
    if (o)
        this._cursorSeen++;
    else
        throw "error hasNext: " + o;
    var ret = this._cursor.next();
    if (ret.$err)
        throw "error: " + tojson(ret);
    this._numReturned++;
    return ret;
};

DBQuery.prototype.objsLeftInBatch = function() {
    this._exec();
    var ret = this._cursor.objsLeftInBatch();
    if (ret.$err)
        throw "error: " + tojson(ret);
    return ret;
};

DBQuery.prototype.readOnly = function() {
    this._exec();
    this._cursor.readOnly();
    return this;
};

DBQuery.prototype.toArray = function() {
    if (this._arr)
        return this._arr;
    var a = [];
    while (this.hasNext())
        a.push(this.next());
    this._arr = a;
    return a;
};

DBQuery.prototype.count = function(applySkipLimit) {
    var cmd = {count: this._collection.getName()};
    if (this._query) {
        if (this._special) {
            cmd.query = this._query.query;
            if (this._query.$maxTimeMS)
                cmd.$maxTimeMS = this._query.$maxTimeMS;
            if (this._query.$hint)
                cmd.hint = this._query.$hint;
        } else {
            cmd.query = this._query;
        }
    }
    cmd.fields = this._fields || {};
    if (applySkipLimit) {
        if (this._limit)
            cmd.limit = this._limit;
        if (this._skip)
            cmd.skip = this._skip;
    }
    var res = this._db.runCommand(cmd);
    if (res && res.n != null)
        return res.n;
    throw "count failed: " + tojson(res);
};

DBQuery.prototype.size = function() {
    return this.count(true);
};

DBQuery.prototype.countReturn = function() {
    var c = this.count();
    if (this._skip)
        c = c - this._skip;
    if (this._limit > 0 && this._limit < c)
        return this._limit;
    return c;
};

DBQuery.prototype.itcount = function() {
    var num = 0;
    while (this.hasNext()) {
        num++;
        this.next();
    }
    return num;
};

DBQuery.prototype.length = function() {
    return this.toArray().length;
};

DBQuery.prototype._addSpecial = function(name, value) {
    this._ensureSpecial();
    this._query[name] = value;
    return this;
};

DBQuery.prototype.sort = function(sortBy) {
    return this._addSpecial("orderby", sortBy);
};

DBQuery.prototype.hint = function(hint) {
    return this._addSpecial("$hint", hint);
};

DBQuery.prototype.min = function(min) {
    return this._addSpecial("$min", min);
};

DBQuery.prototype.max = function(max) {
    return this._addSpecial("$max", max);
};

DBQuery.prototype.showDiskLoc = function() {
    return this._addSpecial("$showDiskLoc", true);
};

DBQuery.prototype.maxTimeMS = function(maxTimeMS) {
    return this._addSpecial("$maxTimeMS", maxTimeMS);
};

DBQuery.prototype.readPref = function(mode, tagSet) {
    var readPrefObj = {mode: mode};
    if (tagSet)
        readPrefObj.tags = tagSet;
    return this._addSpecial("$readPreference", readPrefObj);
};

DBQuery.prototype.forEach = function(func) {
    while (this.hasNext())
        func(this.next());
};

DBQuery.prototype.map = function(func) {
    var a = [];
    while (this.hasNext())
        a.push(func(this.next()));
    return a;
};

DBQuery.prototype.arrayAccess = function(idx) {
    return this.toArray()[idx];
};

DBQuery.prototype.comment = function(comment) {
    return this._addSpecial("$comment", comment);
};

(function() {
// Removes the verbose parts of an explain reply, through its shards and
// clauses.
function trimExplain(explain) {
    if (explain == null || typeof explain != "object")
        return;
    if (Array.isArray(explain)) {
        explain.forEach(trimExplain);
        return;
    }
    delete explain.allPlans;
    delete explain.oldPlan;
    delete explain.stats;
    if (explain.shards) {
        for (var shard in explain.shards)
            trimExplain(explain.shards[shard]);
    }
    if (explain.clauses)
        trimExplain(explain.clauses);
}

DBQuery.prototype.explain = function(verbose) {
    var n = this.clone();
    n._ensureSpecial();
    n._query.$explain = true;
    n._limit = Math.abs(n._limit) * -1;
    var e = n.next();
    if (!verbose)
        trimExplain(e);
    return e;
};
})();

DBQuery.prototype.snapshot = function() {
    return this._addSpecial("$snapshot", true);
};

DBQuery.prototype.pretty = function() {
    this._prettyShell = true;
    return this;
};

DBQuery.prototype.shellPrint = function() {
    try {
        var start = new Date().getTime();
        var n = 0;
        while (this.hasNext() && n < DBQuery.shellBatchSize) {
            var s = this._prettyShell ? tojson(this.next()) : tojson(this.next(), "", true);
            print(s);
            n++;
        }
        if (typeof _verboseShell !== "undefined" && _verboseShell) {
            var time = new Date().getTime() - start;
            print("Fetched " + n + " record(s) in " + time + "ms");
        }
        if (this.hasNext()) {
            print("Type \"it\" for more");
            ___it___ = this;
        } else {
            ___it___ = null;
        }
    } catch (e) {
        print(e);
    }
};

DBQuery.prototype.toString = function() {
    return "DBQuery: " + this._ns + " -> " + tojson(this._query);
};

DBQuery.shellBatchSize = 20;

DBQuery.Option = {
    tailable: 0x2,
    slaveOk: 0x4,
    oplogReplay: 0x8,
    noTimeout: 0x10,
    awaitData: 0x20,
    exhaust: 0x40,
    partial: 0x80
};

DBCommandCursor = function(telvo, cmdResult, batchSize) {
    assert.commandWorked(cmdResult);
    this._firstBatch = cmdResult.cursor.firstBatch.reverse();
    this._cursor = telvo.cursorFromId(cmdResult.cursor.ns, cmdResult.cursor.id, batchSize);
};

DBCommandCursor.prototype = {};

DBCommandCursor.prototype.hasNext = function() {
    return this._firstBatch.length || this._cursor.hasNext();
};

DBCommandCursor.prototype.next = function() {
    if (this._firstBatch.length) {
        // The first batch is reversed, so that pop takes its documents in
        // order.
        return this._firstBatch.pop();
    }
    var ret = this._cursor.next();
    if (ret.$err)
        throw "error: " + tojson(ret);
    return ret;
};

DBCommandCursor.prototype.objsLeftInBatch = function() {
    if (this._firstBatch.length)
        return this._firstBatch.length;
    return this._cursor.objsLeftInBatch();
};

// The help lines of the methods both cursor kinds have.
DBCommandCursor.prototype._printCursorMethods = function() {
    print("\t.toArray() - iterates through docs and returns an array of the results");
    print("\t.forEach( func )");
    print("\t.map( func )");
    print("\t.hasNext()");
    print("\t.next()");
    print("\t.objsLeftInBatch() - returns count of docs left in current batch (when exhausted, a new getMore will be issued)");
    print("\t.itcount() - iterates through documents and counts them");
    print("\t.pretty() - pretty print each document, possibly over multiple lines");
};

DBCommandCursor.prototype.help = function() {
    print("DBCommandCursor methods");
    this._printCursorMethods();
};

DBCommandCursor.prototype.toArray = DBQuery.prototype.toArray;
DBCommandCursor.prototype.forEach = DBQuery.prototype.forEach;
DBCommandCursor.prototype.map = DBQuery.prototype.map;
DBCommandCursor.prototype.itcount = DBQuery.prototype.itcount;
DBCommandCursor.prototype.shellPrint = DBQuery.prototype.shellPrint;
DBCommandCursor.prototype.pretty = DBQuery.prototype.pretty;
