#pragma once
// The service's addresses, settings of the build: the public web site and the two
// service servers. Every module that reaches the service takes them from here. The
// build defines them from the "release" block of apps/desktop/service-origins.json;
// the values below only repeat that block for a compile outside the build.

#ifndef VELTO_SERVICE_BASE_URL
#define VELTO_SERVICE_BASE_URL "https://velto.invalid"
#endif
#ifndef VELTO_SERVER_PRIMARY_URL
#define VELTO_SERVER_PRIMARY_URL "https://s1.velto.invalid"
#endif
#ifndef VELTO_SERVER_SECONDARY_URL
#define VELTO_SERVER_SECONDARY_URL "https://s2.velto.invalid"
#endif
