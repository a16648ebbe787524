// Crash reports of the programs the tray starts: its helper, the XEmbed
// icon and the menu popup. The tray hands each the settings of its reports
// in the environment; a child that crashes keeps its report in the pending
// folder, and the tray, which sees it end by a signal, sends it.
#pragma once

#include <string>
#include <vector>

namespace observability {

// Set once by the tray when its reports are on: where they wait, and what
// each says of the release and the environment.
void SetChildReports(std::string dir, std::string release, std::string environment);

// What a child the tray starts now gets in its environment: where reports
// wait, the release and the environment's name; nothing while reporting is
// off or not wanted, and the child then reports nothing.
std::vector<std::string> CrashReportEnvironment();

// In the child: installs the crash handlers when the tray said so, for the
// process named ("helper", "xembed", "popup"). A crash keeps its report and
// starts no sender: the child has no address to send it to.
bool InitChildCrashReports(const char* process);

}  // namespace observability
