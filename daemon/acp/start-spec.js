'use strict';
// How an agent process is started for a target: which program, which arguments, and the program's
// file name that the child process tracker records.
//
//   splitCmdline('"C:/Program Files/devin.exe" acp') -> ['C:/Program Files/devin.exe', 'acp']
//   startSpec(target, platform) -> { file, args, exeName }

const { transportOf, DEFAULT_CMD, SSH_OPTIONS, sshDestination } = require('../nodes/targets');

/** Tokens of a command text: a run between double quotes, a run between single quotes (quotes
 *  dropped), or a run of non-whitespace characters. */
function splitCmdline(text) {
  const out = [];
  const re = /"([^"]*)"|'([^']*)'|(\S+)/g;
  for (let m = re.exec(text); m !== null; m = re.exec(text)) out.push(m[1] ?? m[2] ?? m[3]);
  return out;
}

function baseName(file) {
  const parts = String(file).split(/[\\/]/);
  return parts[parts.length - 1];
}

/** The program, arguments and recorded program name for starting an agent process of `target` on
 *  `platform` (a process.platform value). Throws when the target names no program to start. */
function startSpec(target, platform = process.platform) {
  if (transportOf(target) === 'ssh') {
    const args = ['-T', '-i', String(target.key ?? ''), ...SSH_OPTIONS, sshDestination(target)];
    return { file: 'ssh', args, exeName: 'ssh' };
  }
  const cmd = target.cmd ?? DEFAULT_CMD;
  const argv = Array.isArray(cmd) ? cmd.map(String) : splitCmdline(String(cmd));
  const line = Array.isArray(cmd) ? argv.join(' ') : String(cmd);
  if (argv.length === 0) throw new Error('comando vacio');
  const [program, ...args] = argv;
  if (platform === 'win32' && !/\.(exe|com|bat|cmd)$/i.test(program) && !/[\\/]/.test(program)) {
    // A bare name such as "devin" may be a .cmd shim that only cmd.exe can resolve and run.
    return { file: 'cmd.exe', args: ['/d', '/s', '/c', line], exeName: 'cmd.exe' };
  }
  return { file: program, args, exeName: baseName(program) };
}

module.exports = { splitCmdline, startSpec };
