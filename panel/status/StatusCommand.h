// SonvexLinkVSC --status: the card's status for servers and scripts, with or
// without a panel running (engine and route daemon are asked directly; the
// follower, the start task and the SAP list come from a running panel, else
// the command listens to PTP and SAP itself for --listen seconds).
//   SonvexLinkVSC --status [--json] [--watch] [--lang zh|en] [--listen S]
//   SonvexLinkVSC --subscribe NAME SLOT:CH [SLOT:CH ...] [--listen S]
// Exit status of --status: 0 running with PTP locked and every receive
// stream active, 1 running otherwise, 2 not running. --subscribe: 0 every
// channel routed, 1 the daemon refused one, 2 stream or daemon not found.
// A stream whose SDP has no a=mediaclk is aligned from the measured delay of
// its first packets (its sender's timestamps are not on the media clock).
#pragma once

#include <QStringList>

// True when argv asks for the status command (or --help, which lists every
// way of starting the program).
bool status_isCommand(int argc, char** argv);
int status_main(int argc, char** argv);

// The setMcastRx requests of --subscribe for a stream: one per SLOT:CH pair
// (1-based stream slot : 1-based recording channel). False on a malformed pair.
struct NetStream;
bool status_subscribeRequests(const NetStream& s, const QStringList& pairs, QList<QByteArray>* out);
