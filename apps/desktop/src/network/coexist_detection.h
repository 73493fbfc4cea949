#pragma once

// Finding other software that competes with this program for the machine's traffic: proxy cores
// and clients running as processes, their systemd services, tunnel links that are up, and a
// Tailscale exit node holding the IPv4 default route. The facts come from /proc (executables,
// command lines, the systemd unit in each process's cgroup) and rtnetlink (link kinds, default
// routes). Nothing of ours is ever reported: a process, unit or link whose name, executable or
// command line holds "korvalen" (our programs, and our cores, whose command line names our data
// directory) is skipped. Nothing is changed or kept between calls.

#include <string>
#include <vector>

#include "korvalen/platform/network_links.h"

namespace korvalen::desktop {

struct CoexistFinding {
  std::string kind;    // "core", "service" or "tunnel"
  std::string detail;  // in the message language at the time it was made
  bool operator==(const CoexistFinding&) const = default;
};

struct ProcessFacts {
  std::string image;         // file name of the executable ("mihomo", "clash-verge")
  std::string command_line;  // the arguments joined by spaces, the program first
  std::string unit;          // the systemd unit of its cgroup ("clash.service"), or empty
};

struct CoexistFacts {
  std::vector<ProcessFacts> processes;
  std::vector<platform::NetworkLink> links;
  std::vector<std::string> default_route_links;  // names of the links with a default route
};

// What the machine shows now; parts that cannot be read are left empty.
CoexistFacts gather_coexist_facts();

// At most four findings, in this order: "core", "service", "tunnel" (links), "tunnel" (route).
std::vector<CoexistFinding> detect_coexistence(const CoexistFacts& facts);

}  // namespace korvalen::desktop
