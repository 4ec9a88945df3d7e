// A capture file of IPv4 packets on 127.0.0.1 written from bytes a test exchanged, for tshark
// to read (no capture rights needed), and a runner for tshark itself.
#ifndef KEZ_TESTS_PCAP_WRITER_H
#define KEZ_TESTS_PCAP_WRITER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class PcapWriter
{
public:
  void addUdp(uint16_t srcPort, uint16_t dstPort, const std::vector<uint8_t> &payload)
  {
    std::vector<uint8_t> l4;
    put16(l4, srcPort);
    put16(l4, dstPort);
    put16(l4, uint16_t(8 + payload.size()));
    put16(l4, 0); // no checksum
    l4.insert(l4.end(), payload.begin(), payload.end());
    addIp(17, l4);
  }
  // One segment of an established stream (PSH, ACK) at the given sequence number.
  void addTcp(uint16_t srcPort, uint16_t dstPort, uint32_t seq, uint32_t ack,
              const std::vector<uint8_t> &payload)
  {
    std::vector<uint8_t> l4;
    put16(l4, srcPort);
    put16(l4, dstPort);
    put32(l4, seq);
    put32(l4, ack);
    l4.push_back(0x50); // header length 20
    l4.push_back(0x18); // PSH, ACK
    put16(l4, 65535);
    put16(l4, 0);
    put16(l4, 0);
    l4.insert(l4.end(), payload.begin(), payload.end());
    addIp(6, l4);
  }
  bool write(const std::string &path) const
  {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
      return false;
    std::vector<uint8_t> out;
    put32le(out, 0xa1b2c3d4);
    put16le(out, 2);
    put16le(out, 4);
    put32le(out, 0);
    put32le(out, 0);
    put32le(out, 65535);
    put32le(out, 101); // raw IP
    for (size_t i = 0; i < packets_.size(); i++) {
      put32le(out, uint32_t(1000 + i));
      put32le(out, 0);
      put32le(out, uint32_t(packets_[i].size()));
      put32le(out, uint32_t(packets_[i].size()));
      out.insert(out.end(), packets_[i].begin(), packets_[i].end());
    }
    bool ok = fwrite(out.data(), 1, out.size(), f) == out.size();
    return fclose(f) == 0 && ok;
  }
  size_t count() const { return packets_.size(); }

private:
  static void put16(std::vector<uint8_t> &v, uint16_t x)
  {
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
  }
  static void put32(std::vector<uint8_t> &v, uint32_t x)
  {
    put16(v, uint16_t(x >> 16));
    put16(v, uint16_t(x));
  }
  static void put16le(std::vector<uint8_t> &v, uint16_t x)
  {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
  }
  static void put32le(std::vector<uint8_t> &v, uint32_t x)
  {
    put16le(v, uint16_t(x));
    put16le(v, uint16_t(x >> 16));
  }
  void addIp(uint8_t proto, const std::vector<uint8_t> &l4)
  {
    std::vector<uint8_t> ip = {0x45, 0};
    put16(ip, uint16_t(20 + l4.size()));
    put16(ip, uint16_t(packets_.size()));
    put16(ip, 0x4000);
    ip.push_back(64);
    ip.push_back(proto);
    put16(ip, 0);
    for (int i = 0; i < 2; i++)
      ip.insert(ip.end(), {127, 0, 0, 1});
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2)
      sum += uint32_t(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16)
      sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = uint8_t(~sum >> 8);
    ip[11] = uint8_t(~sum);
    ip.insert(ip.end(), l4.begin(), l4.end());
    packets_.push_back(ip);
  }
  std::vector<std::vector<uint8_t>> packets_;
};

// tshark's output for the file with the given extra arguments; empty when tshark fails.
inline std::string runTshark(const std::string &path, const std::string &args)
{
  // stderr only carries notes such as running as root.
  std::string cmd = "tshark -r " + path + " " + args + " 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  pclose(p);
  return out;
}

#endif
