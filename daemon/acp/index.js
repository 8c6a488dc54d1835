'use strict';
// The agent connection over ACP: AcpConnection (one agent process), splitCmdline and startSpec
// (how a target's process is started).
const { AcpConnection, DEFAULT_TIMEOUT_MS } = require('./connection');
const { splitCmdline, startSpec } = require('./start-spec');

module.exports = { AcpConnection, DEFAULT_TIMEOUT_MS, splitCmdline, startSpec };
