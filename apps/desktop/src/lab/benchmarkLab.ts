// The transfer benchmark as this build carries it: a loader of its chunk in a build made
// with VELTO_FILE_BENCHMARK=1, null in any other.
export { builtFileBenchmark as load } from '../v2/transport/peerTransport';
