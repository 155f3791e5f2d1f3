// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

/// Test protocol paymaster for stable-gas (type 74) transactions: it accepts every token and
/// permit and charges nothing, and counts the node's prepay and settle calls so a developer can
/// see them happen. Never for a chain with value at stake.
contract TestPaymaster {
    uint256 public prepays;
    address public lastSender;
    address public lastToken;
    uint256 public settles;
    uint256 public lastGasUsed;

    /// Called by the node before a stable-gas transaction runs.
    function prepay(address token, address from, uint256, uint256, bytes calldata) external {
        prepays += 1;
        lastToken = token;
        lastSender = from;
    }

    /// The node's settle call after the transaction (selector e221bd65: coinbase, gas used)
    /// arrives here; its 60 000 gas allow two stores.
    fallback() external {
        if (msg.data.length == 68 && bytes4(msg.data[:4]) == 0xe221bd65) {
            (, uint256 gasUsed) = abi.decode(msg.data[4:], (address, uint256));
            settles += 1;
            lastGasUsed = gasUsed;
        }
    }
}
