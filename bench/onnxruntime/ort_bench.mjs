// Times onnxruntime running the three networks over a whole sequence (one thread), and prints
// its per-frame cost beside the streaming engine's (from infer_bench's JSON output).
//
//   node ort_bench.mjs <folder with enc.onnx erb_dec.onnx df_dec.onnx> <infer_bench.json> [frames]

import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(path.join(process.cwd(), 'package.json'));
const ort = require('onnxruntime-node');

const [modelDir, oursJson, framesArg] = process.argv.slice(2);
const frames = Number(framesArg ?? 2000);
const repeats = 7;

// Input shapes with T frames on the time axis.
const networks = [
  { label: 'encoder', file: 'enc.onnx', bench: 'BM_Encoder',
    inputs: { feat_erb: [1, 1, frames, 32], feat_spec: [1, 2, frames, 96] } },
  { label: 'erb_decoder', file: 'erb_dec.onnx', bench: 'BM_ErbDecoder',
    inputs: { emb: [1, frames, 512], e3: [1, 64, frames, 8], e2: [1, 64, frames, 8],
              e1: [1, 64, frames, 16], e0: [1, 64, frames, 32] } },
  { label: 'df_decoder', file: 'df_dec.onnx', bench: 'BM_DfDecoder',
    inputs: { emb: [1, frames, 512], c0: [1, 64, frames, 96] } },
];

function randomTensor(shape) {
  const size = shape.reduce((a, b) => a * b, 1);
  const data = new Float32Array(size);
  let seed = 12345;
  for (let i = 0; i < size; ++i) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    data[i] = (seed / 4294967296) * 2 - 1;
  }
  return new ort.Tensor('float32', data, shape);
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const ours = {};
for (const b of JSON.parse(readFileSync(oursJson, 'utf8')).benchmarks) {
  ours[b.name.split('/')[0]] = b;
}

const options = {
  intraOpNumThreads: 1,
  interOpNumThreads: 1,
  executionMode: 'sequential',
  graphOptimizationLevel: 'all',
};

console.log(`onnxruntime-node ${ort.env.versions?.common ?? ''}: whole sequence of ${frames} ` +
            `frames, one thread, median of ${repeats} runs`);
console.log('');
console.log('network        onnxruntime us/frame   ours median us/frame   ours p99 us/frame');
let ortTotal = 0;
for (const net of networks) {
  const session = await ort.InferenceSession.create(path.join(modelDir, net.file), options);
  const feeds = {};
  for (const [name, shape] of Object.entries(net.inputs)) feeds[name] = randomTensor(shape);
  await session.run(feeds);  // warm-up
  const perFrame = [];
  for (let r = 0; r < repeats; ++r) {
    const start = process.hrtime.bigint();
    await session.run(feeds);
    const stop = process.hrtime.bigint();
    perFrame.push(Number(stop - start) / 1000 / frames);
  }
  const ortUs = median(perFrame);
  ortTotal += ortUs;
  const mine = ours[net.bench];
  console.log(`${net.label.padEnd(14)} ${ortUs.toFixed(1).padStart(20)}   ` +
              `${(mine?.median_us ?? NaN).toFixed(1).padStart(20)}   ` +
              `${(mine?.p99_us ?? NaN).toFixed(1).padStart(17)}`);
}
const all = ours.BM_AllThreePerFrame;
console.log(`${'all three'.padEnd(14)} ${ortTotal.toFixed(1).padStart(20)}   ` +
            `${(all?.median_us ?? NaN).toFixed(1).padStart(20)}   ` +
            `${(all?.p99_us ?? NaN).toFixed(1).padStart(17)}`);
console.log('');
console.log('onnxruntime sees every frame at once (no streaming state); ours runs one frame per ' +
            'step, as the enhancer does.');
