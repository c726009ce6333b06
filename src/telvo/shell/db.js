// The methods of the database class DB: command shortcuts, error checks,
// replication reports, user and role management and authentication. Run in
// a connected scope after utils.js and utils_sh.js; the helpers of the
// script stay private to its function.

// The write concern of the user and role methods when none is passed; its
// time-out is in milliseconds.
var _defaultWriteConcern = {w: "majority", wtimeout: 30 * 1000};

if (typeof DB == "undefined") {
    DB = function(telvo, name) {
        this._telvo = telvo;
        this._name = name;
    };
}

(function() {

DB.prototype.getTelvo = function() {
    assert(this._telvo, "why no telvo!");
    return this._telvo;
};

DB.prototype.getSiblingDB = function(name) {
    return this.getTelvo().getDB(name);
};

DB.prototype.getSisterDB = DB.prototype.getSiblingDB;

DB.prototype.getName = function() {
    return this._name;
};

DB.prototype.stats = function(scale) {
    return this.runCommand({dbstats: 1, scale: scale});
};

DB.prototype.getCollection = function(name) {
    return new DBCollection(this._telvo, this, name, this._name + "." + name);
};

DB.prototype.commandHelp = function(name) {
    var c = {};
    c[name] = 1;
    c.help = true;
    var res = this.runCommand(c);
    if (!res.ok)
        throw res.errmsg;
    return res.help;
};

DB.prototype.runCommand = function(obj) {
    if (typeof obj == "string") {
        var n = {};
        n[obj] = 1;
        obj = n;
    }
    return this.getCollection("$cmd").findOne(obj);
};

DB.prototype._dbCommand = DB.prototype.runCommand;

DB.prototype.adminCommand = function(obj) {
    if (this._name == "admin")
        return this.runCommand(obj);
    return this.getSiblingDB("admin").runCommand(obj);
};

DB.prototype._adminCommand = DB.prototype.adminCommand;

DB.prototype.createCollection = function(name, opt) {
    var options = opt || {};
    var cmd = {create: name};
    if (options.max != undefined)
        cmd.max = options.max;
    if (options.autoIndexId != undefined)
        cmd.autoIndexId = options.autoIndexId;
    if (options.capped != undefined)
        cmd.capped = options.capped;
    if (options.size != undefined)
        cmd.size = options.size;
    if (options.usePowerOf2Sizes != undefined)
        cmd.flags = options.usePowerOf2Sizes ? 1 : 0;
    return this._dbCommand(cmd);
};

DB.prototype.getProfilingLevel = function() {
    var res = this._dbCommand({profile: -1});
    return res ? res.was : null;
};

DB.prototype.getProfilingStatus = function() {
    var res = this._dbCommand({profile: -1});
    if (!res.ok)
        throw "profile command failed: " + tojson(res);
    delete res.ok;
    return res;
};

DB.prototype.setProfilingLevel = function(level, slowms) {
    if (level < 0 || level > 2) {
        var errorText = "input level " + level + " is out of range [0..2]";
        var errorObject = new Error(errorText);
        errorObject["dbSetProfilingException"] = errorText;
        throw errorObject;
    }
    var cmd = {profile: level};
    if (isNumber(slowms))
        cmd["slowms"] = slowms;
    return this._dbCommand(cmd);
};

DB.prototype.dropDatabase = function() {
    if (arguments.length)
        throw "dropDatabase doesn't take arguments";
    return this._dbCommand({dropDatabase: 1});
};

DB.prototype.shutdownServer = function(opts) {
    if ("admin" != this._name)
        return "shutdown command only works with the admin database; try 'use admin'";
    var cmd = {"shutdown": 1};
    opts = opts || {};
    for (var o in opts)
        cmd[o] = opts[o];
    try {
        var res = this.runCommand(cmd);
        if (res)
            throw "shutdownServer failed: " + res.errmsg;
        throw "shutdownServer failed";
    } catch (e) {
        assert(("" + e).indexOf("error doing query: failed") >= 0, "unexpected error: " + tojson(e));
        print("server should be down...");
    }
};

DB.prototype.cloneDatabase = function(from) {
    assert(isString(from) && from.length);
    return this._dbCommand({clone: from});
};

DB.prototype.cloneCollection = function(from, collection, query) {
    assert(isString(from) && from.length);
    assert(isString(collection) && collection.length);
    collection = this._name + "." + collection;
    query = query || {};
    return this._dbCommand({cloneCollection: collection, from: from, query: query});
};

DB.prototype.copyDatabase = function(fromdb, todb, fromhost, username, password) {
    assert(isString(fromdb) && fromdb.length);
    assert(isString(todb) && todb.length);
    fromhost = fromhost || "";
    if (username && password) {
        var n = this._adminCommand({copydbgetnonce: 1, fromhost: fromhost});
        return this._adminCommand({
            copydb: 1,
            fromhost: fromhost,
            fromdb: fromdb,
            todb: todb,
            username: username,
            nonce: n.nonce,
            key: this.__pwHash(n.nonce, username, password)
        });
    }
    return this._adminCommand({copydb: 1, fromhost: fromhost, fromdb: fromdb, todb: todb});
};

DB.prototype.repairDatabase = function() {
    return this._dbCommand({repairDatabase: 1});
};

DB.prototype.help = function() {
    print("DB methods:");
    print("\tdb.adminCommand(nameOrDocument) - switches to 'admin' db, and runs command [ just calls db.runCommand(...) ]");
    print("\tdb.auth(username, password)");
    print("\tdb.cloneDatabase(fromhost)");
    print("\tdb.commandHelp(name) returns the help for the command");
    print("\tdb.copyDatabase(fromdb, todb, fromhost)");
    print("\tdb.createCollection(name, { size : ..., capped : ..., max : ... } )");
    print("\tdb.createUser(userDocument)");
    print("\tdb.currentOp() displays currently executing operations in the db");
    print("\tdb.dropDatabase()");
    print("\tdb.eval(func, args) run code server-side");
    print("\tdb.fsyncLock() flush data to disk and lock server for backups");
    print("\tdb.fsyncUnlock() unlocks server following a db.fsyncLock()");
    print("\tdb.getCollection(cname) same as db['cname'] or db.cname");
    print("\tdb.getCollectionNames()");
    print("\tdb.getLastError() - just returns the err msg string");
    print("\tdb.getLastErrorObj() - return full status object");
    print("\tdb.getTelvo() get the server connection object");
    print("\tdb.getTelvo().setSlaveOk() allow queries on a replication slave server");
    print("\tdb.getName()");
    print("\tdb.getPrevError()");
    print("\tdb.getProfilingLevel() - deprecated");
    print("\tdb.getProfilingStatus() - returns if profiling is on and slow threshold");
    print("\tdb.getReplicationInfo()");
    print("\tdb.getSiblingDB(name) get the db at the same server as this one");
    print("\tdb.hostInfo() get details about the server's host");
    print("\tdb.isMaster() check replica primary status");
    print("\tdb.killOp(opid) kills the current operation in the db");
    print("\tdb.listCommands() lists all the db commands");
    print("\tdb.loadServerScripts() loads all the scripts in db.system.js");
    print("\tdb.logout()");
    print("\tdb.printCollectionStats()");
    print("\tdb.printReplicationInfo()");
    print("\tdb.printShardingStatus()");
    print("\tdb.printSlaveReplicationInfo()");
    print("\tdb.dropUser(username)");
    print("\tdb.repairDatabase()");
    print("\tdb.resetError()");
    print("\tdb.runCommand(cmdObj) run a database command.  if cmdObj is a string, turns it into { cmdObj : 1 }");
    print("\tdb.serverStatus()");
    print("\tdb.setProfilingLevel(level,<slowms>) 0=off 1=slow 2=all");
    print("\tdb.setVerboseShell(flag) display extra information in shell output");
    print("\tdb.shutdownServer()");
    print("\tdb.stats()");
    print("\tdb.version() current version of the server");
    return __magicNoPrint;
};

DB.prototype.printCollectionStats = function(scale) {
    if (arguments.length > 1) {
        print("printCollectionStats() has a single optional argument (scale)");
        return;
    }
    if (typeof scale != "undefined") {
        if (typeof scale != "number") {
            print("scale has to be a number >= 1");
            return;
        }
        if (scale < 1) {
            print("scale has to be >= 1");
            return;
        }
    }
    var mydb = this;
    this.getCollectionNames().forEach(function(z) {
        print(z);
        printjson(mydb.getCollection(z).stats(scale));
        print("---");
    });
};

DB.prototype.eval = function(jsfunction) {
    var cmd = {$eval: jsfunction};
    if (arguments.length > 1)
        cmd.args = argumentsToArray(arguments).slice(1);
    var res = this._dbCommand(cmd);
    if (!res.ok)
        throw tojson(res);
    return res.retval;
};

DB.prototype.dbEval = DB.prototype.eval;

DB.prototype.groupeval = function(parmsObj) {
    var groupFunction = function() {
        var parms = args[0];
        var c = db[parms.ns].find(parms.cond || {});
        // Groups keyed by the one-line text of their key.
        var groups = {};
        var pos = 0;
        while (c.hasNext()) {
            var obj = c.next();
            var key = {};
            if (parms.key) {
                for (var k in parms.key)
                    key[k] = obj[k];
            } else {
                key = parms.$keyf(obj);
            }
            var keyText = tojsononeline(key);
            var aggObj = groups[keyText];
            if (aggObj == null) {
                var newObj = Object.extend({}, key);
                aggObj = Object.extend(newObj, parms.initial);
                groups[keyText] = aggObj;
                pos++;
            }
            parms.$reduce(obj, aggObj);
        }
        var ret = [];
        for (var g in groups)
            ret.push(groups[g]);
        return ret;
    };
    return this.eval(groupFunction, this._groupFixParms(parmsObj));
};

DB.prototype.groupcmd = function(parmsObj) {
    var ret = this.runCommand({"group": this._groupFixParms(parmsObj)});
    if (!ret.ok)
        throw "group command failed: " + tojson(ret);
    return ret.retval;
};

DB.prototype.group = DB.prototype.groupcmd;

DB.prototype._groupFixParms = function(parmsObj) {
    var parms = Object.extend({}, parmsObj);
    if (parms.reduce) {
        parms.$reduce = parms.reduce;
        delete parms.reduce;
    }
    if (parms.keyf) {
        parms.$keyf = parms.keyf;
        delete parms.keyf;
    }
    return parms;
};

DB.prototype.resetError = function() {
    return this.runCommand({reseterror: 1});
};

DB.prototype.forceError = function() {
    return this.runCommand({forceerror: 1});
};

DB.prototype.getLastError = function(w, wtimeout) {
    var res = this.getLastErrorObj(w, wtimeout);
    if (!res.ok)
        throw "getlasterror failed: " + tojson(res);
    return res.err;
};

DB.prototype.getLastErrorObj = function(w, wtimeout) {
    var cmd = {getlasterror: 1};
    if (w) {
        cmd.w = w;
        if (wtimeout)
            cmd.wtimeout = wtimeout;
    }
    var res = this.runCommand(cmd);
    if (!res.ok)
        throw "getlasterror failed: " + tojson(res);
    return res;
};

DB.prototype.getLastErrorCmd = DB.prototype.getLastErrorObj;

DB.prototype.getPrevError = function() {
    return this.runCommand({getpreverror: 1});
};

DB.prototype.getCollectionNames = function() {
    var all = [];
    var nsLength = this._name.length + 1;
    var c = this.getCollection("system.namespaces").find();
    while (c.hasNext()) {
        var name = c.next().name;
        if (name.indexOf("$") >= 0 && name.indexOf(".oplog.$") < 0)
            continue;
        all.push(name.substring(nsLength));
    }
    return all.sort();
};

DB.prototype.tojson = function() {
    return this._name;
};

DB.prototype.toString = function() {
    return this._name;
};

DB.prototype.isMaster = function() {
    return this.runCommand("isMaster");
};

DB.prototype.currentOp = function(arg) {
    var q = {};
    if (arg) {
        if (typeof arg === "object")
            Object.extend(q, arg);
        else
            q["$all"] = true;
    }
    return this.$cmd.sys.inprog.findOne(q);
};

DB.prototype.currentOP = DB.prototype.currentOp;

DB.prototype.killOp = function(op) {
    if (!op)
        throw "no opNum to kill specified";
    return this.$cmd.sys.killop.findOne({"op": op});
};

DB.prototype.killOP = DB.prototype.killOp;

DB.tsToSeconds = function(x) {
    if (x.t && x.i)
        return x.t;
    return x / 4294967296;
};

DB.prototype.getReplicationInfo = function() {
    var localdb = this.getSiblingDB("local");
    var result = {};
    var oplog;
    if (localdb.system.namespaces.findOne({name: "local.oplog.rs"}) != null) {
        oplog = "oplog.rs";
    } else if (localdb.system.namespaces.findOne({name: "local.oplog.$main"}) != null) {
        oplog = "oplog.$main";
    } else {
        result.errmsg = "neither master/slave nor replica set replication detected";
        return result;
    }
    var ol_entry = localdb.system.namespaces.findOne({name: "local." + oplog});
    if (ol_entry && ol_entry.options) {
        result.logSizeMB = ol_entry.options.size / (1024 * 1024);
    } else {
        result.errmsg = "local." + oplog + ", or its options, not found in system.namespaces collection";
        return result;
    }
    var ol = localdb.getCollection(oplog);
    result.usedMB = ol.stats().size / (1024 * 1024);
    result.usedMB = Math.ceil(result.usedMB * 100) / 100;
    var firstc = ol.find().sort({$natural: 1}).limit(1);
    var lastc = ol.find().sort({$natural: -1}).limit(1);
    if (!firstc.hasNext() || !lastc.hasNext()) {
        result.errmsg = "objects not found in local.oplog.$main -- is this a new and empty db instance?";
        result.oplogMainRowCount = ol.count();
        return result;
    }
    var first = firstc.next();
    var last = lastc.next();
    var tfirst = first.ts;
    var tlast = last.ts;
    if (tfirst && tlast) {
        tfirst = DB.tsToSeconds(tfirst);
        tlast = DB.tsToSeconds(tlast);
        result.timeDiff = tlast - tfirst;
        result.timeDiffHours = Math.round(result.timeDiff / 36) / 100;
        result.tFirst = (new Date(tfirst * 1000)).toString();
        result.tLast = (new Date(tlast * 1000)).toString();
        result.now = Date();
    } else {
        result.errmsg = "ts element not found in oplog objects";
    }
    return result;
};

DB.prototype.printReplicationInfo = function() {
    var result = this.getReplicationInfo();
    if (result.errmsg) {
        var isMaster = this.isMaster();
        if (isMaster.arbiterOnly) {
            print("cannot provide replication status from an arbiter.");
            return;
        } else if (!isMaster.ismaster) {
            print("this is a slave, printing slave replication info.");
            this.printSlaveReplicationInfo();
            return;
        }
        print(tojson(result));
        return;
    }
    print("configured oplog size:   " + result.logSizeMB + "MB");
    print("log length start to end: " + result.timeDiff + "secs (" + result.timeDiffHours + "hrs)");
    print("oplog first event time:  " + result.tFirst);
    print("oplog last event time:   " + result.tLast);
    print("now:                     " + result.now);
};

DB.prototype.printSlaveReplicationInfo = function() {
    var startOptimeDate = null;

    function getReplLag(st) {
        assert(startOptimeDate, "how could this be null (getReplLag startOptimeDate)");
        print("\tsyncedTo: " + st.toString());
        var ago = (startOptimeDate - st) / 1000;
        var hrs = Math.round(ago / 36) / 100;
        print("\t" + Math.round(ago) + " secs (" + hrs + " hrs) behind the primary ");
    }

    function getMaster(members) {
        for (var i = 0; i < members.length; i++) {
            if (members[i].state === 1)
                return members[i];
        }
        return false;
    }

    function g(x) {
        assert(x, "how could this be null (printSlaveReplicationInfo gx)");
        print("source: " + x.host);
        if (x.syncedTo) {
            var st = new Date(DB.tsToSeconds(x.syncedTo) * 1000);
            getReplLag(st);
        } else {
            print("\tdoing initial sync");
        }
    }

    function r(x) {
        assert(x, "how could this be null (printSlaveReplicationInfo rx)");
        if (x.state == 1 || x.state == 7)
            return;
        print("source: " + x.name);
        if (x.optime)
            getReplLag(x.optimeDate);
        else
            print("\tno replication info, yet.  State: " + x.stateStr);
    }

    var L = this.getSiblingDB("local");
    if (L.system.replset.count() != 0) {
        var status = this.adminCommand({"replSetGetStatus": 1});
        var primary = getMaster(status.members);
        if (primary)
            startOptimeDate = primary.optimeDate;
        else
            startOptimeDate = new Date(0, 0);
        for (var i in status.members)
            r(status.members[i]);
    } else if (L.sources.count() != 0) {
        startOptimeDate = new Date();
        L.sources.find().forEach(g);
    } else {
        print("local.sources is empty; is this db a --slave?");
        return;
    }
};

DB.prototype.serverBuildInfo = function() {
    return this._adminCommand("buildinfo");
};

DB.prototype.serverStatus = function(options) {
    var cmd = {serverStatus: 1};
    if (options)
        Object.extend(cmd, options);
    return this._adminCommand(cmd);
};

DB.prototype.hostInfo = function() {
    return this._adminCommand("hostInfo");
};

DB.prototype.serverCmdLineOpts = function() {
    return this._adminCommand("getCmdLineOpts");
};

DB.prototype.version = function() {
    return this.serverBuildInfo().version;
};

DB.prototype.serverBits = function() {
    return this.serverBuildInfo().bits;
};

DB.prototype.listCommands = function() {
    var x = this.runCommand("listCommands");
    for (var name in x.commands) {
        var c = x.commands[name];
        var s = name + ": ";
        if (c.adminOnly)
            s += " adminOnly ";
        if (c.slaveOk)
            s += " slaveOk ";
        s += "\n  ";
        s += c.help.replace(/\n/g, "\n  ");
        s += "\n";
        print(s);
    }
};

DB.prototype.printShardingStatus = function(verbose) {
    printShardingStatus(this.getSiblingDB("config"), verbose);
};

DB.prototype.fsyncLock = function() {
    return this.adminCommand({fsync: 1, lock: true});
};

DB.prototype.fsyncUnlock = function() {
    return this.getSiblingDB("admin").$cmd.sys.unlock.findOne();
};

DB.autocomplete = function(obj) {
    var colls = obj.getCollectionNames();
    var ret = [];
    for (var i = 0; i < colls.length; i++) {
        if (colls[i].match(/^[a-zA-Z0-9_.\$]+$/))
            ret.push(colls[i]);
    }
    return ret;
};

DB.prototype.setSlaveOk = function(value) {
    if (value == undefined)
        value = true;
    this._slaveOk = value;
};

DB.prototype.getSlaveOk = function() {
    if (this._slaveOk != undefined)
        return this._slaveOk;
    return this._telvo.getSlaveOk();
};

DB.prototype.loadServerScripts = function() {
    this.system.js.find().forEach(function(u) {
        eval(u._id + " = " + u.value);
    });
};

// The user and role commands.

// The password digest of the challenge-response scheme: the MD5 of the
// user, the separator and the password.
function _hashPassword(username, password) {
    if (typeof password != "string")
        throw Error("User passwords must be of type string. Was given password with type: " + typeof password);
    return hex_md5(username + ":telvo:" + password);
}

// Turns pwd into its digest on the client, or asks the server to digest it,
// as the command's passwordDigestor says (client by default).
function _processPasswordForCommand(cmdObj) {
    if (!("pwd" in cmdObj))
        return;
    if (cmdObj.hasOwnProperty("digestPassword")) {
        throw Error("Cannot specify 'digestPassword' through the user management shell helpers, " +
                    "use 'passwordDigestor' instead");
    }
    var passwordDigestor = cmdObj["passwordDigestor"] ? cmdObj["passwordDigestor"] : "client";
    if (passwordDigestor == "server") {
        cmdObj["digestPassword"] = true;
    } else if (passwordDigestor == "client") {
        cmdObj["pwd"] = _hashPassword(cmdObj["createUser"] || cmdObj["updateUser"], cmdObj["pwd"]);
        cmdObj["digestPassword"] = false;
    } else {
        throw Error("'passwordDigestor' must be either 'server' or 'client', got: '" + passwordDigestor + "'");
    }
    delete cmdObj["passwordDigestor"];
}

// The reply of a user or role command; an Error with its errmsg when it
// failed.
function _runUserCommand(database, cmdObj) {
    var res = database.runCommand(cmdObj);
    if (!res.ok)
        throw Error(res.errmsg);
    return res;
}

// True when a reply says the server does not know the command.
function _commandNotFound(res) {
    return res.code == 59 || (res.errmsg && res.errmsg.indexOf("no such cmd") == 0);
}

DB.prototype.createUser = function(userObj, writeConcern) {
    var name = userObj["user"];
    var cmdObj = {createUser: name};
    cmdObj = Object.extend(cmdObj, userObj);
    delete cmdObj["user"];
    _processPasswordForCommand(cmdObj);
    cmdObj["writeConcern"] = writeConcern ? writeConcern : _defaultWriteConcern;

    var res = this.runCommand(cmdObj);
    if (res.ok) {
        print("Successfully added user: " + getUserObjString(userObj));
        return;
    }
    if (res.errmsg == "timeout") {
        throw Error("timed out while waiting for user authentication to replicate - " +
                    "database will not be fully secured until replication finishes");
    }
    if (_commandNotFound(res)) {
        throw Error("'createUser' command not found.  This is most likely because you are " +
                    "talking to an old (pre v2.6) TelvoDB server");
    }
    throw Error("couldn't add user: " + res.errmsg);
};

function getUserObjString(userObj) {
    var pwd = userObj.pwd;
    delete userObj.pwd;
    var toreturn = tojson(userObj);
    userObj.pwd = pwd;
    return toreturn;
}

// Adds a user by writing system.users, for servers without user commands.
DB.prototype._addUserDiscoveringVersion = function(userObj, replicatedTo, timeout) {
    userObj.pwd = _hashPassword(userObj.user, userObj.pwd);
    var users = this.getCollection("system.users");
    var old = users.findOne({user: userObj.user, userSource: null});
    if (old)
        userObj._id = old._id;
    try {
        users.save(userObj);
    } catch (e) {
        // Refused without authorisation: reported with the last error below.
        if (("" + e).indexOf("unauthorized") < 0)
            throw "Could not insert into system.users: " + tojson(e);
    }
    var le = this.getLastErrorObj(replicatedTo, timeout);
    if (le.err == "timeout") {
        throw "timed out while waiting for user authentication to replicate - " +
            "database will not be fully secured until replication finishes";
    }
    if (le.err == "norepl" || le.err == "noreplset")
        return;
    if (le.err && le.code == 11000)
        throw "User already exists with that username/userSource combination";
    if (le.err)
        throw "couldn't add user: " + le.err;
    print("Successfully added user: " + getUserObjString(userObj));
};

DB.prototype.addUser = function() {
    print("WARNING: The 'addUser' shell helper is DEPRECATED. Please use 'createUser' instead");
    if (arguments.length == 0)
        throw Error("No arguments provided to addUser");

    var userObj;
    var replicatedTo;
    var timeout;
    if (typeof arguments[0] == "object") {
        userObj = Object.extend({}, arguments[0]);
        replicatedTo = arguments[1];
        timeout = arguments[2];
        if (typeof replicatedTo == "object") {
            throw Error("Cannot provide write concern object to addUser shell helper, " +
                        "use createUser instead");
        }
    } else {
        var password = arguments[1];
        if (password == null || password.length == 0)
            throw Error("password can't be empty");
        var readOnly = arguments[2];
        replicatedTo = arguments[3];
        timeout = arguments[4];
        userObj = {user: arguments[0], pwd: password};
        if (this.getName() == "admin")
            userObj.roles = [readOnly ? "readAnyDatabase" : "root"];
        else
            userObj.roles = [readOnly ? "read" : "dbOwner"];
        userObj.readOnly = readOnly ? true : false;
    }

    var writeConcern = {w: replicatedTo || "majority", wtimeout: timeout || 30 * 1000};
    var legacyUser = Object.extend({}, userObj);
    delete userObj.readOnly;
    try {
        this.createUser(userObj, writeConcern);
    } catch (e) {
        if (("" + e).indexOf("'createUser' command not found") < 0)
            throw e;
        delete legacyUser.roles;
        this._addUserDiscoveringVersion(legacyUser, writeConcern.w, writeConcern.wtimeout);
    }
};

DB.prototype.updateUser = function(name, updateObject, writeConcern) {
    var cmdObj = {updateUser: name};
    cmdObj = Object.extend(cmdObj, updateObject);
    cmdObj["writeConcern"] = writeConcern ? writeConcern : _defaultWriteConcern;
    _processPasswordForCommand(cmdObj);

    var res = this.runCommand(cmdObj);
    if (res.ok)
        return;
    if (!_commandNotFound(res))
        throw Error("Updating user failed: " + res.errmsg);

    // A server without the command: the user document is set directly.
    var setObj = {};
    if (updateObject.pwd)
        setObj["pwd"] = _hashPassword(name, updateObject.pwd);
    if (updateObject.extraData)
        setObj["extraData"] = updateObject.extraData;
    if (updateObject.roles)
        setObj["roles"] = updateObject.roles;
    db.system.users.update({user: name, userSource: null}, {$set: setObj});
    var err = db.getLastError(writeConcern ? writeConcern.w : undefined,
                              writeConcern ? writeConcern.wtimeout : undefined);
    if (err)
        throw Error("Updating user failed: " + err);
};

DB.prototype.changeUserPassword = function(username, password, writeConcern) {
    this.updateUser(username, {pwd: password}, writeConcern);
};

DB.prototype.logout = function() {
    return this.getTelvo().logout(this.getName());
};

DB.prototype.removeUser = function(username, writeConcern) {
    print("WARNING: db.removeUser has been deprecated, please use db.dropUser instead");
    return db.dropUser(username, writeConcern);
};

DB.prototype.dropUser = function(username, writeConcern) {
    var cmdObj = {dropUser: username, writeConcern: writeConcern ? writeConcern : _defaultWriteConcern};
    var res = this.runCommand(cmdObj);
    if (res.ok)
        return true;
    if (res.code == 11)
        return false;
    if (_commandNotFound(res))
        return this._removeUserV1(username, cmdObj["writeConcern"]);
    throw Error(res.errmsg);
};

// Removes a user document directly, for servers without user commands.
DB.prototype._removeUserV1 = function(username, writeConcern) {
    this.getCollection("system.users").remove({user: username});
    var le = this.getLastErrorObj(writeConcern["w"], writeConcern["wtimeout"]);
    if (le.err)
        throw Error("Couldn't remove user: " + le.err);
    return le.n == 1;
};

DB.prototype.dropAllUsers = function(writeConcern) {
    return _runUserCommand(
        this, {dropAllUsersFromDatabase: 1, writeConcern: writeConcern ? writeConcern : _defaultWriteConcern}).n;
};

DB.prototype.__pwHash = function(nonce, username, pass) {
    return hex_md5(nonce + username + _hashPassword(username, pass));
};

DB.prototype._defaultAuthenticationMechanism = "TELVODB-CR";

DB.prototype._authOrThrow = function() {
    var params;
    if (arguments.length == 2) {
        params = {user: arguments[0], pwd: arguments[1]};
    } else if (arguments.length == 1) {
        if (typeof arguments[0] != "object")
            throw Error("Single-argument form of auth expects a parameter object");
        params = Object.extend({}, arguments[0]);
    } else {
        throw Error("auth expects either (username, password) or ({ user: username, pwd: password })");
    }
    if (params.mechanism === undefined)
        params.mechanism = this._defaultAuthenticationMechanism;
    if (params.db !== undefined)
        throw Error("Do not override db field on db.auth(). Use getTelvo().auth(), instead.");
    params.db = this.getName();
    var good = this.getTelvo().auth(params);
    if (good) {
        // The prompt may now ask for the set's state.
        this.getTelvo().authStatus = {authRequired: true, isMaster: true, replSetGetStatus: true};
    }
    return good;
};

DB.prototype.auth = function() {
    var ex;
    try {
        this._authOrThrow.apply(this, arguments);
    } catch (ex) {
        print(ex);
        return 0;
    }
    return 1;
};

DB.prototype.getUser = function(username) {
    if (typeof username != "string")
        throw Error("User name for getUser shell helper must be a string");
    var res = this.runCommand({usersInfo: username});
    if (!res.ok)
        throw Error(res.errmsg);
    if (res.users.length == 0)
        throw Error("User " + username + "@" + db.getName() + " not found");
    return res.users[0];
};

DB.prototype.getUsers = function(args) {
    var cmdObj = {usersInfo: 1};
    Object.extend(cmdObj, args);
    return _runUserCommand(this, cmdObj).users;
};

DB.prototype.createRole = function(roleObj, writeConcern) {
    var name = roleObj["role"];
    var cmdObj = {createRole: name};
    cmdObj = Object.extend(cmdObj, roleObj);
    delete cmdObj["role"];
    cmdObj["writeConcern"] = writeConcern ? writeConcern : _defaultWriteConcern;
    _runUserCommand(this, cmdObj);
    printjson(roleObj);
};

DB.prototype.updateRole = function(name, updateObject, writeConcern) {
    var cmdObj = {updateRole: name};
    cmdObj = Object.extend(cmdObj, updateObject);
    cmdObj["writeConcern"] = writeConcern ? writeConcern : _defaultWriteConcern;
    _runUserCommand(this, cmdObj);
};

DB.prototype.dropRole = function(name, writeConcern) {
    var cmdObj = {dropRole: name, writeConcern: writeConcern ? writeConcern : _defaultWriteConcern};
    var res = this.runCommand(cmdObj);
    if (res.ok)
        return true;
    if (res.code == 31)
        return false;
    throw Error(res.errmsg);
};

DB.prototype.dropAllRoles = function(writeConcern) {
    return _runUserCommand(
        this, {dropAllRolesFromDatabase: 1, writeConcern: writeConcern ? writeConcern : _defaultWriteConcern}).n;
};

// The user and role commands that name a user or role and a list: roles or
// privileges.
function _roleListCommand(database, command, name, field, list, writeConcern) {
    var cmdObj = {};
    cmdObj[command] = name;
    cmdObj[field] = list;
    cmdObj.writeConcern = writeConcern ? writeConcern : _defaultWriteConcern;
    _runUserCommand(database, cmdObj);
}

DB.prototype.grantRolesToUser = function(username, roles, writeConcern) {
    _roleListCommand(this, "grantRolesToUser", username, "roles", roles, writeConcern);
};

DB.prototype.revokeRolesFromUser = function(username, roles, writeConcern) {
    _roleListCommand(this, "revokeRolesFromUser", username, "roles", roles, writeConcern);
};

DB.prototype.grantRolesToRole = function(rolename, roles, writeConcern) {
    _roleListCommand(this, "grantRolesToRole", rolename, "roles", roles, writeConcern);
};

DB.prototype.revokeRolesFromRole = function(rolename, roles, writeConcern) {
    _roleListCommand(this, "revokeRolesFromRole", rolename, "roles", roles, writeConcern);
};

DB.prototype.grantPrivilegesToRole = function(rolename, privileges, writeConcern) {
    _roleListCommand(this, "grantPrivilegesToRole", rolename, "privileges", privileges, writeConcern);
};

DB.prototype.revokePrivilegesFromRole = function(rolename, privileges, writeConcern) {
    _roleListCommand(this, "revokePrivilegesFromRole", rolename, "privileges", privileges, writeConcern);
};

DB.prototype.getRole = function(rolename, args) {
    if (typeof rolename != "string")
        throw Error("Role name for getRole shell helper must be a string");
    var cmdObj = {rolesInfo: rolename};
    Object.extend(cmdObj, args);
    var res = _runUserCommand(this, cmdObj);
    if (res.roles.length == 0)
        throw Error("Role " + rolename + "@" + db.getName() + " not found");
    return res.roles[0];
};

DB.prototype.getRoles = function(args) {
    var cmdObj = {rolesInfo: 1};
    Object.extend(cmdObj, args);
    return _runUserCommand(this, cmdObj).roles;
};

}());
