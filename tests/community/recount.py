#!/usr/bin/env python3
"""Independent recount of the rules-vote results in a node's ledger file.

Reads the SQLite ledger directly (no code of the node), and for every result transaction
checks, with hashlib, its rules revision hash and, from the ballots anyone can read, the
weights it must and may carry: public ballots count for their side, a representative's
ballot for its side with at most one more per delegated tag not carried before, and each
private ballot for either side. Prints one JSON object per result and exits 1 when a result
the ledger holds lies outside what its ballots allow.

Usage: recount.py LEDGER.db
"""
import hashlib
import json
import sqlite3
import sys


def sha256_hex(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def load(path):
    connection = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    rows = connection.execute(
        "SELECT id, type, timestamp, data FROM transactions WHERE type BETWEEN 23 AND 27 ORDER BY timestamp, id")
    by_type = {}
    for transaction_id, kind, millis, payload in rows:
        record = json.loads(payload if isinstance(payload, str) else payload.decode("utf-8"))
        by_type.setdefault(kind, []).append({
            "id": transaction_id,
            "from": record.get("fromUserId", ""),
            "to": record.get("toUserId", ""),
            "seconds": millis // 1000,
            "data": record.get("data", {}),
        })
    connection.close()
    return by_type


def delegated_at(delegations, user, scope, community, time):
    latest = None
    for record in delegations:
        if record["delegator"] != user or record["scope"] != scope or record["community"] != community:
            continue
        if record["changedAt"] > time:
            continue
        key = (record["changedAt"], record["id"])
        if latest is None or key > (latest["changedAt"], latest["id"]):
            latest = record
    return latest is not None and not latest["revoked"]


def main(path):
    by_type = load(path)
    proposals = {}
    for transaction in by_type.get(23, []):
        data = transaction["data"]
        pid = data.get("proposalId", "")
        if pid and pid not in proposals and abs(int(data.get("createdAt", 0)) - transaction["seconds"]) <= 1:
            proposals[pid] = dict(data, proposerUserId=transaction["from"])
    delegations = []
    for kind in (25, 26):
        for transaction in by_type.get(kind, []):
            data = transaction["data"]
            if abs(int(data.get("changedAt", 0)) - transaction["seconds"]) > 1:
                continue
            delegations.append({
                "id": transaction["id"], "delegator": transaction["from"], "scope": data.get("scope", "global"),
                "community": data.get("communityId", ""), "changedAt": transaction["seconds"],
                "revoked": kind == 26})
    ballots = {}
    for transaction in by_type.get(24, []):
        data = transaction["data"]
        if abs(int(data.get("castAt", 0)) - transaction["seconds"]) > 1:
            continue
        ballots.setdefault(data.get("proposalId", ""), []).append(dict(
            data, ballotId=transaction["id"], voter=transaction["from"], castAt=transaction["seconds"]))

    all_consistent = True
    for transaction in by_type.get(27, []):
        result = transaction["data"]
        proposal = proposals.get(result.get("proposalId", ""))
        if proposal is None:
            continue
        scope = proposal.get("scope", "global")
        community = proposal.get("communityId", "")
        expected_hash = sha256_hex("%s|%s|%s" % (
            proposal.get("baseRevisionHash", ""), proposal["proposalId"], proposal.get("proposedRules", "")))
        ordered = sorted(ballots.get(proposal["proposalId"], []), key=lambda b: (b["castAt"], b["ballotId"]))
        seen_voters, seen_tags = set(), set()
        public = {"yay": 0, "nay": 0}
        carried = {"yay": 0, "nay": 0}
        either = 0
        representative_weights = []
        for ballot in ordered:
            if not (int(proposal["createdAt"]) <= ballot["castAt"] < int(proposal["closesAt"])):
                continue
            if delegated_at(delegations, ballot["voter"], scope, community, ballot["castAt"]):
                continue
            is_open = ballot.get("privacy") == "public" or ballot.get("representative") is True
            choice = ballot.get("choice", "none")
            if ballot.get("representative") is True and choice in ("yay", "nay"):
                fresh = [tag for tag in ballot.get("delegatedVoteTags", []) if tag and tag not in seen_tags]
                seen_tags.update(fresh)
                carried[choice] += len(fresh)
                representative_weights.append({"voter": ballot["voter"], "choice": choice,
                                               "weightAtMost": 1 + len(fresh)})
            if ballot["voter"] in seen_voters:
                continue
            seen_voters.add(ballot["voter"])
            if is_open and choice in ("yay", "nay"):
                public[choice] += 1
            else:
                either += 1
        yay, nay = int(result.get("yayWeight", 0)), int(result.get("nayWeight", 0))
        consistent = (yay >= public["yay"] and nay >= public["nay"]
                      and yay <= public["yay"] + either + carried["yay"]
                      and nay <= public["nay"] + either + carried["nay"]
                      and yay + nay <= public["yay"] + public["nay"] + either + carried["yay"] + carried["nay"])
        hash_ok = result.get("rulesRevisionHash") == expected_hash
        from_author = transaction["from"] == proposal["proposerUserId"]
        print(json.dumps({
            "proposalId": proposal["proposalId"], "resultTransaction": transaction["id"],
            "yayWeight": yay, "nayWeight": nay, "publicYay": public["yay"], "publicNay": public["nay"],
            "privateOrUncertain": either, "carriedYayAtMost": carried["yay"], "carriedNayAtMost": carried["nay"],
            "representatives": representative_weights, "revisionHash": expected_hash, "revisionHashOk": hash_ok,
            "fromAuthor": from_author, "consistent": consistent}, sort_keys=True))
        all_consistent = all_consistent and (not from_author or (consistent and hash_ok))
    return 0 if all_consistent else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
