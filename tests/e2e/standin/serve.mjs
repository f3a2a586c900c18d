// Serves the stand-in site until stopped (for running the shell by hand).
import path from "node:path";
import { startStandin } from "./server.mjs";

const certDir = process.argv[2];
const site = await startStandin({ certFile: path.join(certDir, "localhost.pem"), keyFile: path.join(certDir, "localhost-key.pem") });
console.log(`stand-in site on ${site.siteOrigin}`);
const stop = async () => { await site.close(); process.exit(0); };
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
