// The sharding helper sh: commands sent to a router and the balancer,
// chunk and tag settings of the config database. Run after utils.js in a
// connected scope; every helper works on the global db.

sh = function() {
    return "try sh.help();";
};

sh._checkTelvos = function() {
    var x = db.runCommand("ismaster");
    if (x.msg != "isdbgrid")
        throw "not connected to a telvos";
};

sh._checkFullName = function(fullName) {
    assert(fullName, "need a full name");
    assert(fullName.indexOf(".") > 0, "name needs to be fully qualified <db>.<collection>'");
};

sh._adminCommand = function(cmd, skipCheck) {
    if (!skipCheck)
        sh._checkTelvos();
    return db.getSisterDB("admin").runCommand(cmd);
};

sh._dataFormat = function(bytes) {
    if (bytes < 1024)
        return Math.floor(bytes) + "B";
    if (bytes < 1024 * 1024)
        return Math.floor(bytes / 1024 * 100) / 100 + "KiB";
    if (bytes < 1024 * 1024 * 1024)
        return Math.floor(bytes / 1024 / 1024 * 100) / 100 + "MiB";
    return Math.floor(bytes / 1024 / 1024 / 1024 * 100) / 100 + "GiB";
};

sh._collRE = function(coll) {
    return RegExp("^" + RegExp.escape(coll + "") + "-.*");
};

sh._pchunk = function(chunk) {
    return "[" + tojson(chunk.min) + " -> " + tojson(chunk.max) + "]";
};

sh.help = function() {
    print("\tsh.addShard( host )                       server:port OR setname/server:port");
    print("\tsh.enableSharding(dbname)                 enables sharding on the database dbname");
    print("\tsh.shardCollection(fullName,key,unique)   shards the collection");
    print("\tsh.splitFind(fullName,find)               splits the chunk that find is in at the median");
    print("\tsh.splitAt(fullName,middle)               splits the chunk that middle is in at middle");
    print("\tsh.moveChunk(fullName,find,to)            move the chunk where 'find' is to 'to' (name of shard)");
    print("\tsh.setBalancerState( <bool on or not> )   turns the balancer on or off true=on, false=off");
    print("\tsh.getBalancerState()                     return true if enabled");
    print("\tsh.isBalancerRunning()                    return true if the balancer has work in progress on any telvos");
    print("\tsh.disableBalancing(coll)                 disable balancing on one collection");
    print("\tsh.enableBalancing(coll)                  re-enable balancing on one collection");
    print("\tsh.addShardTag(shard,tag)                 adds the tag to the shard");
    print("\tsh.removeShardTag(shard,tag)              removes the tag from the shard");
    print("\tsh.addTagRange(fullName,min,max,tag)      tags the specified range of the given collection");
    print("\tsh.status()                               prints a general overview of the cluster");
};

sh.status = function(verbose, configDB) {
    printShardingStatus(configDB, verbose);
};

sh.addShard = function(url) {
    return sh._adminCommand({addShard: url}, true);
};

sh.enableSharding = function(dbname) {
    assert(dbname, "need a valid dbname");
    return sh._adminCommand({enableSharding: dbname});
};

sh.shardCollection = function(fullName, key, unique) {
    sh._checkFullName(fullName);
    assert(key, "need a key");
    assert(typeof key == "object", "key needs to be an object");
    var cmd = {shardCollection: fullName, key: key};
    if (unique)
        cmd.unique = true;
    return sh._adminCommand(cmd);
};

sh.splitFind = function(fullName, find) {
    sh._checkFullName(fullName);
    return sh._adminCommand({split: fullName, find: find});
};

sh.splitAt = function(fullName, middle) {
    sh._checkFullName(fullName);
    return sh._adminCommand({split: fullName, middle: middle});
};

sh.moveChunk = function(fullName, find, to) {
    sh._checkFullName(fullName);
    return sh._adminCommand({moveChunk: fullName, find: find, to: to});
};

sh.setBalancerState = function(onOrNot) {
    db.getSisterDB("config").settings.update({_id: "balancer"}, {$set: {stopped: !onOrNot}}, true);
};

sh.getBalancerState = function() {
    var x = db.getSisterDB("config").settings.findOne({_id: "balancer"});
    if (x == null)
        return true;
    return !x.stopped;
};

sh.isBalancerRunning = function() {
    var x = db.getSisterDB("config").locks.findOne({_id: "balancer"});
    if (x == null) {
        print("config.locks collection empty or missing. be sure you are connected to a telvos");
        return false;
    }
    return x.state > 0;
};

sh.getBalancerHost = function() {
    var x = db.getSisterDB("config").locks.findOne({_id: "balancer"});
    if (x == null) {
        print("config.locks collection does not contain balancer lock. be sure you are connected to a telvos");
        return "";
    }
    return x.process.match(/[^:]+:[^:]+/)[0];
};

sh.stopBalancer = function(timeout, interval) {
    sh.setBalancerState(false);
    sh.waitForBalancer(false, timeout, interval);
};

sh.startBalancer = function(timeout, interval) {
    sh.setBalancerState(true);
    sh.waitForBalancer(true, timeout, interval);
};

sh.waitForDLock = function(lockId, onOrNot, timeout, interval) {
    // onOrNot false: unlocked (missing or state 0); true: locked (state 2);
    // undefined: changed since the start; a number: that state.
    var state = onOrNot;
    var configDB = db.getSisterDB("config");
    var beginTS = undefined;
    if (state == undefined) {
        var currLock = configDB.locks.findOne({_id: lockId});
        if (currLock != null)
            beginTS = currLock.ts;
    }
    var lockStateOk = function() {
        var lock = configDB.locks.findOne({_id: lockId});
        if (state == false)
            return !lock || lock.state == 0;
        if (state == true)
            return lock && lock.state == 2;
        if (state == undefined)
            return (beginTS == undefined && lock) || (beginTS != undefined && (!lock || !friendlyEqual(lock.ts, beginTS)));
        return lock && lock.state == state;
    };
    assert.soon(lockStateOk, "Waited too long for lock " + lockId + " to " +
                                 (state == true ? "lock" : (state == false ? "unlock" : "change to state " + state)),
                timeout, interval);
};

sh.waitForPingChange = function(activePings, timeout, interval) {
    var isPingChanged = function(activePing) {
        var newPing = db.getSisterDB("config").telvos.findOne({_id: activePing._id});
        return !newPing || !friendlyEqual(newPing.ping, activePing.ping);
    };
    timeout = timeout || 30000;
    interval = interval || 200;
    // Each router has seen the new settings once its ping changed; a router
    // whose ping stays is reported, not waited on past the time-out.
    var start = new Date();
    var remainingPings = [];
    for (var i = 0; i < activePings.length; i++) {
        var activePing = activePings[i];
        print("Waiting for active host " + activePing._id + " to recognize new settings... (ping : " +
              activePing.ping + ")");
        while (isPingChanged(activePing) != true) {
            if ((new Date()).getTime() - start.getTime() > timeout) {
                print("Waited for active ping to change for host " + activePing._id +
                      ", a migration may be in progress or the host may be down.");
                remainingPings.push(activePing);
                break;
            }
            sleep(interval);
        }
    }
    return remainingPings;
};

sh.waitForBalancerOff = function(timeout, interval) {
    var pings = db.getSisterDB("config").telvos.find().toArray();
    var activePings = [];
    for (var i = 0; i < pings.length; i++) {
        if (!pings[i].waiting)
            activePings.push(pings[i]);
    }
    print("Waiting for active hosts...");
    // A router whose ping has not moved within a minute is offline or
    // balancing; the balancer lock tells which.
    activePings = sh.waitForPingChange(activePings, 60 * 1000);
    print("Waiting for the balancer lock...");
    try {
        sh.waitForDLock("balancer", false, 15 * 60 * 1000);
    } catch (e) {
        print("Balancer still may be active, you must manually verify this is not the case using the config.changelog collection.");
        throw e;
    }
    print("Waiting again for active hosts after balancer is off...");
    activePings = sh.waitForPingChange(activePings, 5 * 1000);
    for (var j = 0; j < activePings.length; j++)
        print("Warning : host " + activePings[j]._id + " seems to have been offline since " + activePings[j].ping);
};

sh.waitForBalancer = function(onOrNot, timeout, interval) {
    // A balancer that starts may finish its round before the lock is seen
    // taken: a changed lock is enough. One that stops must be seen idle.
    if (onOrNot)
        sh.waitForDLock("balancer", undefined, timeout, interval);
    else
        sh.waitForBalancerOff(timeout, interval);
};

sh.disableBalancing = function(coll) {
    var dbase = db;
    if (coll instanceof DBCollection)
        dbase = coll.getDB();
    dbase.getSisterDB("config").collections.update({_id: coll + ""}, {$set: {noBalance: true}});
};

sh.enableBalancing = function(coll) {
    var dbase = db;
    if (coll instanceof DBCollection)
        dbase = coll.getDB();
    dbase.getSisterDB("config").collections.update({_id: coll + ""}, {$set: {noBalance: false}});
};

// A collection, a database or, without an argument, the whole cluster.
sh._lastMigration = function(ns) {
    var coll = null;
    var dbase = null;
    var config = null;
    if (!ns) {
        config = db.getSisterDB("config");
    } else if (ns instanceof DBCollection) {
        coll = ns;
        config = coll.getDB().getSisterDB("config");
    } else if (ns instanceof DB) {
        dbase = ns;
        config = dbase.getSisterDB("config");
    } else {
        var dotIndex = ns.indexOf(".");
        if (dotIndex < 0) {
            dbase = db.getSisterDB(ns);
            config = dbase.getSisterDB("config");
        } else {
            coll = db.getSisterDB(ns.substring(0, dotIndex)).getCollection(ns.substring(dotIndex + 1));
            config = coll.getDB().getSisterDB("config");
        }
    }
    var searchDoc = {what: /^moveChunk/};
    if (coll)
        searchDoc.ns = coll + "";
    if (dbase)
        searchDoc.ns = new RegExp("^" + RegExp.escape(dbase + "") + "\\.");
    var cursor = config.changelog.find(searchDoc).sort({time: -1}).limit(1);
    if (cursor.hasNext())
        return cursor.next();
    return null;
};

sh._checkLastError = function(mydb) {
    var err = mydb.getLastError();
    if (err)
        throw "error: " + err;
};

sh.addShardTag = function(shard, tag) {
    var config = db.getSisterDB("config");
    if (config.shards.findOne({_id: shard}) == null)
        throw "can't find a shard with name: " + shard;
    config.shards.update({_id: shard}, {$addToSet: {tags: tag}});
    sh._checkLastError(config);
};

sh.removeShardTag = function(shard, tag) {
    var config = db.getSisterDB("config");
    if (config.shards.findOne({_id: shard}) == null)
        throw "can't find a shard with name: " + shard;
    config.shards.update({_id: shard}, {$pull: {tags: tag}});
    sh._checkLastError(config);
};

sh.addTagRange = function(ns, min, max, tag) {
    if (bsonWoCompare(min, max) == 0)
        throw new Error("min and max cannot be the same");
    var config = db.getSisterDB("config");
    config.tags.update({_id: {ns: ns, min: min}}, {_id: {ns: ns, min: min}, ns: ns, min: min, max: max, tag: tag},
                       true);
    sh._checkLastError(config);
};
