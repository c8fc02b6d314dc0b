#pragma once

#include <string>
#include <vector>

#include "reading/readings.h"
#include "guard/config.h"
#include "guard/decision.h"
#include "guard/events.h"

// The guard's loop: read every UPS, let the decision judge, tell of what happened, carry out a
// shutdown, wait for the next poll. Everything it judges is the decision's; the loop only reads,
// waits, tells systemd how it is, and acts.

/// What one poll found, as the decision reads it: one observation per UPS read or tried.
/// Cannot fail.
std::vector<Observation> observationsOf(const Readings& readings);

/// The event `event` as hooks, the journal and wall see it, with the readings of its UPS from
/// `seen` (none for a UPS not in it). Cannot fail.
EventInfo eventInfoOf(const Event& event, const Readings& seen, bool dryRun);

/// Watches the UPSes with `config` until SIGTERM or SIGINT, shutting the machine down when the
/// decision says so (only logging the action with `dryRun`). Returns the exit status: 0 after a
/// signal, 1 when the guard cannot go on.
int watchUpses(const GuardConfig& config, bool dryRun);
