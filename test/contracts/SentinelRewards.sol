// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

/// Test sentinel reward contract: keeps every deposit the fee split makes, in order, so a test
/// can read back what each block paid.
contract SentinelRewards {
    struct Deposit {
        uint256 blockHeight;
        uint256 totalFees;
        uint256 sentinelShare;
        uint256 value;
        address from;
    }

    Deposit[] public deposits;
    uint256 public totalReceived;

    event Deposited(uint256 indexed blockHeight, uint256 totalFees, uint256 sentinelShare, uint256 value);

    function deposit(uint256 blockHeight, uint256 totalFees, uint256 sentinelShare) external payable {
        deposits.push(Deposit(blockHeight, totalFees, sentinelShare, msg.value, msg.sender));
        totalReceived += msg.value;
        emit Deposited(blockHeight, totalFees, sentinelShare, msg.value);
    }

    function depositCount() external view returns (uint256) {
        return deposits.length;
    }
}
