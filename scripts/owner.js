'use strict';
// Run as root in someone's folder (`sudo npm start` in their checkout), the
// set-up must not leave root's files there: their next run as themselves could
// not write (EACCES on build/). So what it made goes to the folder's owner,
// with sudo's group for its user (SUDO_GID). A folder of root's own (a global
// install, CI) keeps root's files.

const fs = require('node:fs');
const path = require('node:path');

function owner(dir) {
  if (!process.getuid || process.getuid() !== 0) return null;
  const st = fs.statSync(dir);
  if (st.uid === 0) return null;
  const sudoGid = Number(process.env.SUDO_GID);
  const bySudo = process.env.SUDO_UID === String(st.uid) && Number.isInteger(sudoGid);
  return { uid: st.uid, gid: bySudo ? sudoGid : st.gid };
}

// Symbolic links are changed themselves, never followed.
function chownTree(file, { uid, gid }) {
  let st;
  try {
    st = fs.lstatSync(file);
  } catch {
    return;
  }
  if (st.isDirectory()) {
    for (const entry of fs.readdirSync(file)) chownTree(path.join(file, entry), { uid, gid });
  }
  if (st.uid !== uid || st.gid !== gid) fs.lchownSync(file, uid, gid);
}

// Hands dir/name back for each of `names` that exists.
function handBack(dir, names) {
  const who = owner(dir);
  if (!who) return;
  for (const name of names) chownTree(path.join(dir, name), who);
}

// The same when the process exits, however it exits (a failed build included).
function handBackOnExit(dir, names) {
  process.on('exit', () => handBack(dir, names));
}

module.exports = { handBack, handBackOnExit };
