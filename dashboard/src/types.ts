// The controller's replies, as far as the dashboard reads them.

export interface Traffic {
  up: number;
  down: number;
}

export interface DelayRecord {
  time: string;
  delay: number;
}

export interface Proxy {
  name: string;
  type: string;
  all?: string[];
  now?: string;
  history: DelayRecord[];
  udp?: boolean;
}

export interface Metadata {
  network: string;
  type: string;
  sourceIP: string;
  destinationIP: string;
  sourcePort: string | number;
  destinationPort: string | number;
  host: string;
  process?: string;
  sniffHost?: string;
  remoteDestination?: string;
}

export interface Connection {
  id: string;
  metadata: Metadata;
  upload: number;
  download: number;
  start: string;
  chains: string[];
  rule: string;
  rulePayload: string;
}

export interface Snapshot {
  downloadTotal: number;
  uploadTotal: number;
  connections: Connection[] | null;
}

export interface Rule {
  type: string;
  payload: string;
  proxy: string;
  size: number;
}

export interface ProxyProvider {
  name: string;
  type: string;
  vehicleType: string;
  proxies: Proxy[];
  updatedAt?: string | null;
}

export interface RuleProvider {
  name: string;
  behavior: string;
  ruleCount: number;
  type: string;
  vehicleType: string;
  updatedAt?: string | null;
}

export interface Tun {
  enable: boolean;
  device?: string;
  stack?: string;
  "auto-route"?: boolean;
  "auto-detect-interface"?: boolean;
  "dns-hijack"?: string[] | null;
}

export interface General {
  port: number;
  "socks-port": number;
  "redir-port": number;
  "tproxy-port": number;
  "mixed-port": number;
  tun: Tun;
  "allow-lan": boolean;
  "bind-address": string;
  mode: string;
  "log-level": string;
  ipv6: boolean;
  sniffing: boolean;
  "tcp-concurrent": boolean;
  "interface-name": string;
}

export interface LogLine {
  type: string;
  payload: string;
}

export interface DNSRecord {
  name: string;
  type: number;
  TTL: number;
  data: string;
}

export interface DNSAnswer {
  Status: number;
  Question: { Name: string; Qtype: number; Qclass: number }[];
  Answer?: DNSRecord[];
  Authority?: DNSRecord[];
  Additional?: DNSRecord[];
}
