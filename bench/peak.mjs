// What the snapshot benchmarks read of a process's memory: its RSS and
// peak (VmHWM, which writing 5 to clear_refs starts again from the RSS).
import fs from "node:fs";

export const status = (pid) => {
  const text = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const kib = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(text)?.[1] || 0);
  return { rss: kib("VmRSS"), hwm: kib("VmHWM") };
};
export const resetPeak = (pid) => { try { fs.writeFileSync(`/proc/${pid}/clear_refs`, "5"); return true; } catch { return false; } };
export const mib = (kib) => (kib / 1024).toFixed(1);
export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
