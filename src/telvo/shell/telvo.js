// The script methods of the connection class Telvo (databases, read
// preference, write concern, the choice between write commands and legacy
// writes) and the global connect. Run in a connected scope after db.js.

if (typeof Telvo == "undefined") {
    Telvo = function(host) {
        this.init(host);
    };
}

if (!Telvo.prototype)
    throw "Telvo.prototype not defined";

if (!Telvo.prototype.find) {
    Telvo.prototype.find = function(ns, query, fields, limit, skip, batchSize, options) {
        throw "find not implemented";
    };
}
if (!Telvo.prototype.insert) {
    Telvo.prototype.insert = function(ns, obj) {
        throw "insert not implemented";
    };
}
if (!Telvo.prototype.remove) {
    Telvo.prototype.remove = function(ns, pattern) {
        throw "remove not implemented;";
    };
}
if (!Telvo.prototype.update) {
    Telvo.prototype.update = function(ns, query, obj, upsert) {
        throw "update not implemented;";
    };
}

if (typeof telvoInject == "function")
    telvoInject(Telvo.prototype);

Telvo.prototype.setSlaveOk = function(value) {
    if (value == undefined)
        value = true;
    this.slaveOk = value;
};

Telvo.prototype.getSlaveOk = function() {
    return this.slaveOk || false;
};

Telvo.prototype.getDB = function(name) {
    // A shell started for a test with a key file or X.509 authenticates its
    // connections before their first use. Server-side scopes have no test
    // helpers.
    if (typeof jsTest != "undefined" && (jsTest.options().keyFile || jsTest.options().useX509) &&
        typeof this.authenticated == "undefined")
        jsTest.authenticate(this);
    return new DB(this, name);
};

Telvo.prototype.getDBs = function() {
    var res = this.getDB("admin").runCommand({"listDatabases": 1});
    if (!res.ok)
        throw "listDatabases failed:" + tojson(res);
    return res;
};

Telvo.prototype.adminCommand = function(cmd) {
    return this.getDB("admin").runCommand(cmd);
};

Telvo.prototype.setLogLevel = function(logLevel) {
    return this.adminCommand({setParameter: 1, logLevel: logLevel});
};

Telvo.prototype.getDBNames = function() {
    return this.getDBs().databases.map(function(z) {
        return z.name;
    });
};

Telvo.prototype.getCollection = function(ns) {
    var idx = ns.indexOf(".");
    if (idx < 0)
        throw "need . in ns";
    var db = ns.substring(0, idx);
    var c = ns.substring(idx + 1);
    return this.getDB(db).getCollection(c);
};

Telvo.prototype.toString = function() {
    return "connection to " + this.host;
};

Telvo.prototype.tojson = Telvo.prototype.toString;

Telvo.prototype.setReadPref = function(mode, tagSet) {
    this._readPrefMode = mode;
    this._readPrefTagSet = tagSet;
};

Telvo.prototype.getReadPrefMode = function() {
    return this._readPrefMode;
};

Telvo.prototype.getReadPrefTagSet = function() {
    return this._readPrefTagSet;
};

Telvo.prototype.useWriteCommands = function() {
    if (!("_useWriteCommands" in this)) {
        this._useWriteCommands = false;
        var isMaster = this.getDB("admin").runCommand({isMaster: 1});
        if (isMaster.ok && "minWireVersion" in isMaster && isMaster.minWireVersion <= 2 &&
            2 <= isMaster.maxWireVersion)
            this._useWriteCommands = _useWriteCommandsDefault();
    }
    return this._useWriteCommands;
};

Telvo.prototype.setWriteConcern = function(wc) {
    if (wc instanceof WriteConcern)
        this._writeConcern = wc;
    else
        this._writeConcern = new WriteConcern(wc);
};

Telvo.prototype.getWriteConcern = function() {
    return this._writeConcern;
};

Telvo.prototype.unsetWriteConcern = function() {
    delete this._writeConcern;
};

connect = function(url, user, pass) {
    if (user && !pass) {
        throw Error("you specified a user and not a password.  " +
                    "either you need a password, or you're using the old connect api");
    }
    if (url == undefined)
        throw Error("Missing connection string");
    var urlType = typeof url;
    if (urlType != "string")
        throw Error("Incorrect type \"" + urlType + "\" for connection string \"" + tojson(url) + "\"");
    url = url.trim();
    if (url == "")
        throw Error("Empty connection string");

    var quoted = "\"" + url + "\"";
    var colon = url.lastIndexOf(":");
    var slash = url.lastIndexOf("/");
    if (colon == 0 || slash == 0)
        throw Error("Missing host name in connection string " + quoted);
    if (colon == slash - 1 || colon == url.length - 1)
        throw Error("Missing port number in connection string " + quoted);
    if (colon != -1 && colon < slash) {
        var port = url.substring(colon + 1, slash);
        if (port.length > 5 || !/^\d*$/.test(port) || parseInt(port) > 65535)
            throw Error("Invalid port number \"" + port + "\" in connection string " + quoted);
    }
    if (slash == url.length - 1)
        throw Error("Missing database name in connection string " + quoted);

    chatty("connecting to: " + url);
    var db;
    if (slash == -1)
        db = new Telvo().getDB(url);
    else
        db = new Telvo(url.substring(0, slash)).getDB(url.substring(slash + 1));

    if (user && pass) {
        if (!db.auth(user, pass))
            throw Error("couldn't login");
    }
    return db;
};
