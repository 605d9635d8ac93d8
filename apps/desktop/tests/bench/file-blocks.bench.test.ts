// File blocks in Node: packing and unpacking text blocks against bare compression
// streams, and the block encoding against Node's own base64. The browsers' figures
// (against their built-in `toBase64` / `fromBase64`) come from the same measurement run
// inside a page; these are Node's and say so in their names.
import { expect, it } from 'vitest';
import * as blocks from '../../src/v2/files/fileBlocks';
import { measureFileBlocks } from './fileBlockMeasure';

it('file blocks: pack + unpack against bare deflate streams, encoding against the built-in codec', async () => {
  const figures = await measureFileBlocks(blocks, 5, {
    encode: (bytes) => Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length).toString('base64'),
    decode: (text) => Buffer.from(text, 'base64'),
  });
  expect(figures.compressed).toBe(1);
  console.log(`ratio file_block_pack_vs_compression_stream_node ${(figures.oursMs / figures.referenceMs).toFixed(3)}`);
  console.log(`figure file_block_encode_node_mb_s ${figures.encodeMbS.toFixed(1)} MB/s`);
  console.log(`figure base64_buffer_node_mb_s ${(figures.builtinMbS ?? 0).toFixed(1)} MB/s`);
});
