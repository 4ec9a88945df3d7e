// libre's side of the interop tests, behind plain types (libre's header and ours name the same
// constants, so they never meet in one unit).
#ifndef BFCP_LIBRE_SIDE_H
#define BFCP_LIBRE_SIDE_H

#include <cstdint>
#include <string>
#include <vector>

// A message as libre decoded it.
struct LibreMsg {
  bool ok = false;
  int version = 0;
  int prim = 0;
  uint32_t confId = 0;
  int tid = 0, userId = 0;
  std::vector<int> floorIds; // top-level FLOOR-ID attributes
  int floorReqId = -1;       // FLOOR-REQUEST-ID, or the FLOOR-REQUEST-INFORMATION's id
  int overallReqId = -1;     // nested OVERALL-REQUEST-STATUS
  int status = -1, qpos = -1;
  int reqStatusFloorId = -1; // nested FLOOR-REQUEST-STATUS
  int requestedBy = -1;      // nested REQUESTED-BY-INFORMATION
  int errorCode = -1;
  std::vector<int> supAttrs, supPrims;
};

LibreMsg libre_decode(const std::vector<uint8_t> &bytes);

// Messages libre encodes (version 1).
std::vector<uint8_t> libre_error_with_details(uint32_t conf, int tid, int user, int code,
                                              const std::vector<uint8_t> &details, int floor);
std::vector<uint8_t> libre_request_with_unknown(uint32_t conf, int tid, int user, int floor);
std::vector<uint8_t> libre_request_floors(uint32_t conf, int tid, int user,
                                          const std::vector<int> &floors);
std::vector<uint8_t> libre_floor_request_status(uint32_t conf, int tid, int user, int floorReqId,
                                                int status, int qpos, int floor);
std::vector<uint8_t> libre_hello_ack(uint32_t conf, int tid, int user);

// Peers, run in a child process; each returns 0 when the exchange went as expected.
// A floor control server on UDP: answers Hello, FloorQuery and FloorRequest (GRANTED).
int libre_udp_server(int port, int seconds);
// A participant on UDP: Hello, FloorRequest (expects GRANTED), FloorQuery (expects a
// FloorStatus); it answers the server's Hello.
int libre_udp_client(int localPort, int serverPort, uint32_t conf, int user, int seconds);
// The same over TCP with libre's codec on a plain socket.
int libre_tcp_server(int port, int seconds);
int libre_tcp_client(int serverPort, uint32_t conf, int user, int seconds);

#endif
