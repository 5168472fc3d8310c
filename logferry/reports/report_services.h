// The services the environment reports query; the caller owns them and keeps them alive for the
// call.
#pragma once

#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/http_client.h"
#include "platform/machine_info.h"
#include "platform/network_info.h"
#include "platform/registry.h"
#include "platform/security_center.h"

namespace logferry {

struct ReportServices {
  platform::FileSystem& files;
  platform::Clock& clock;
  platform::MachineInfo& machine;
  platform::Registry& registry;
  platform::SecurityCenter& security_center;
  platform::NetworkQueries& network;
  platform::HttpClient& http;  // its sessions must trust the product server's certificate
};

}  // namespace logferry
